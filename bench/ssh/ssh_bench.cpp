// 1,000 commands over one open SSH connection: the exec client ("commandmulti", a session with
// a pseudo-terminal per command) beside OpenSSH's client running the same commands over one
// multiplexed connection (ControlMaster) to the same sshd, in the same run, interleaved in
// batches. OpenSSH's client is a process per command (that is how a multiplexed connection is
// used); it is timed with a pseudo-terminal per command ("-tt", the same work as ours) and
// without one. Prints the time per command and the ratio, with the spread over the batches.
//
// Needs root (the test sshd makes a user of its own); prints why and exits 0 otherwise.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "collector/client/connclient/sshclient/sshclient.h"
#include "collector/log/log.h"
#include "internal/tolmapi/tolmapi.h"
#include "library/runtime/runtime.h"
#include "platform/process/process.h"
#include "tools/testsshd/testsshd.h"

namespace {

using namespace std::chrono_literals;
namespace sc = collector::client::connclient::sshclient;
namespace api = internal::tolmapi;
using Clock = std::chrono::steady_clock;

constexpr int kCommands = 1000;
constexpr int kBatch = 100;

platform::process::SpawnResult Run(const std::string& exe, std::vector<std::string> args) {
  platform::process::SpawnRequest req;
  req.executable = exe;
  req.arguments = std::move(args);
  req.timeout = 60s;
  return platform::process::Execute(req);
}

struct Stats {
  std::vector<double> per_batch_us;  // mean time per command of each batch
  double Mean() const {
    double s = 0;
    for (double v : per_batch_us) s += v;
    return per_batch_us.empty() ? 0 : s / static_cast<double>(per_batch_us.size());
  }
};

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

int main() {
  if (std::string why = tools::testsshd::Unavailable(); !why.empty()) {
    std::printf("ssh benchmark skipped: %s\n", why.c_str());
    return 0;
  }
  collector::log::SetDebug(false);
  std::string tmpl = (std::filesystem::temp_directory_path() / "sshbench.XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::string dir = tmpl;
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{dir};

  // OpenSSH's client logs in with a key of its own; ours with the password.
  const std::string key = dir + "/id_ed25519";
  if (!Run("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", key}).exited) return 1;
  std::ifstream pub_in(key + ".pub");
  std::string pub;
  std::getline(pub_in, pub);
  tools::testsshd::Options o;
  o.users[0].authorized_keys = {pub};
  o.config = {"MaxSessions 100"};
  auto started = tools::testsshd::Server::Start(o);
  if (!started.err.empty()) {
    std::printf("ssh benchmark: sshd did not start: %s\n", started.err.c_str());
    return 1;
  }
  auto& sshd = *started.server;
  const std::string port = std::to_string(sshd.port());
  const std::string target = sshd.user().name + "@127.0.0.1";
  const std::string sock = dir + "/mux";
  const std::vector<std::string> common = {"-o", "ControlPath=" + sock,
                                           "-o", "StrictHostKeyChecking=no",
                                           "-o", "UserKnownHostsFile=/dev/null",
                                           "-o", "LogLevel=ERROR",
                                           "-o", "BatchMode=yes",
                                           "-i", key,
                                           "-p", port};
  std::vector<std::string> master = common;
  master.insert(master.end(),
                {"-o", "ControlMaster=yes", "-o", "ControlPersist=600", "-N", "-f", target});
  if (auto r = Run("/usr/bin/ssh", master); !r.exited || r.exit_status != 0) {
    std::printf("ssh benchmark: ControlMaster did not start: %s\n", r.output.c_str());
    return 1;
  }

  sc::SetKnownHostsFile(dir + "/known_hosts");
  auto device = std::make_shared<internal::messagetypes::device::DeviceConfig>();
  device->Addr = "127.0.0.1";
  device->ConnType = "commandmulti";
  device->DeviceType = "networkos";
  device->Properties["maxconnections"] = "0";
  internal::messagetypes::access::AccessConfig access;
  access.Username = sshd.user().name;
  access.Password = library::encryption::EncryptedString(sshd.user().password);
  auto cfg = sc::GetSSHConfig(api::Context(), access, 10s);
  auto made = sc::NewSSHClient(api::Context(), cfg.config, device, sshd.port(), access.Username,
                               access.Password, {}, 60s, 10s, library::runtime::Default());
  if (made.err) {
    std::printf("ssh benchmark: connect failed: %s\n", made.err->Error().c_str());
    return 1;
  }
  auto client = api::GetConnClient(made.ctx);

  Stats ours, tty, plain;
  int bad = 0;
  for (int batch = 0; batch < kCommands / kBatch; ++batch) {
    auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      const std::string word = "bench-" + std::to_string(batch * kBatch + i);
      auto r = client->ExecuteCommand(made.ctx, "echo " + word, {});
      if (r.err || r.content != word) ++bad;
    }
    auto t1 = Clock::now();
    // OpenSSH's client through the master, with the terminal flag given.
    auto openssh = [&](const char* tty) {
      for (int i = 0; i < kBatch; ++i) {
        const std::string word = "bench-" + std::to_string(batch * kBatch + i);
        std::vector<std::string> args = common;
        args.insert(args.end(), {tty, target, "echo " + word});
        if (Trim(Run("/usr/bin/ssh", args).output) != word) ++bad;
      }
    };
    openssh("-tt");
    auto t2 = Clock::now();
    openssh("-T");
    auto t3 = Clock::now();
    auto us = [](auto d) { return std::chrono::duration<double, std::micro>(d).count() / kBatch; };
    ours.per_batch_us.push_back(us(t1 - t0));
    tty.per_batch_us.push_back(us(t2 - t1));
    plain.per_batch_us.push_back(us(t3 - t2));
  }
  (void)client->Close(made.ctx, true);
  std::vector<std::string> exit_master = common;
  exit_master.insert(exit_master.end(), {"-O", "exit", target});
  (void)Run("/usr/bin/ssh", exit_master);

  auto spread = [](const Stats& a, const Stats& b) {
    double lo = 1e9, hi = 0;
    for (size_t i = 0; i < a.per_batch_us.size(); ++i) {
      const double r = a.per_batch_us[i] / b.per_batch_us[i];
      lo = std::min(lo, r);
      hi = std::max(hi, r);
    }
    return std::pair{lo, hi};
  };
  std::printf("%d commands each, in %d interleaved batches; %d wrong outputs\n", kCommands,
              kCommands / kBatch, bad);
  std::printf("exec client, one connection           %8.0f us/command\n", ours.Mean());
  std::printf("OpenSSH client, ControlMaster, -tt    %8.0f us/command\n", tty.Mean());
  std::printf("OpenSSH client, ControlMaster, -T     %8.0f us/command\n", plain.Mean());
  auto [lo1, hi1] = spread(ours, tty);
  auto [lo2, hi2] = spread(ours, plain);
  std::printf("ratio exec client / OpenSSH -tt: %.2fx (batches %.2f-%.2f; goal <= 1.2)\n",
              ours.Mean() / tty.Mean(), lo1, hi1);
  std::printf("ratio exec client / OpenSSH -T:  %.2fx (batches %.2f-%.2f)\n",
              ours.Mean() / plain.Mean(), lo2, hi2);
  return bad == 0 ? 0 : 1;
}
