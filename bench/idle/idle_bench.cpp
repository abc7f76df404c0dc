// The agent at rest, as a process of its own beside the test collector, against a minimal Go
// client of the same link (tools/idleclient) in the same run:
//   - start-up: from the agent's start to its registration, in a new working directory (its
//     caches made) and again over that directory (a restart); goal: a first start at most 1.5
//     times a restart;
//   - at rest: once both have registered, resident memory (VmRSS, and VmHWM, the peak), threads
//     and CPU time per minute over a quiet window (60 s unless told otherwise);
//     goal: at most 12 MB resident and 10 threads, and below the Go client if it can be had.
//
//   bench_idle [seconds] [agent]     the agent program: the tree's own unless given (a release
//                                    build from scripts/build-release, say)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bench.h"
#include "collector/config/encrypt/encrypt.h"
#include "tools/testcollector/testcollector.h"

namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef";

struct Status {
  double rss_mb = 0, hwm_mb = 0;
  long threads = 0;
  double cpu_s = 0;
};

Status Read(pid_t pid) {
  Status s;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s.rss_mb = std::atof(line.c_str() + 6) / 1024.0;
    if (line.rfind("VmHWM:", 0) == 0) s.hwm_mb = std::atof(line.c_str() + 6) / 1024.0;
    if (line.rfind("Threads:", 0) == 0) s.threads = std::atol(line.c_str() + 8);
  }
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string f;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14 || i == 15) ticks += std::atol(f.c_str());
  }
  s.cpu_s = static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return s;
}

// A child with its output to out (or a pipe when pipe_out is set) and, when keep_stdin is set,
// its standard input on a pipe that stays open until it is closed here.
struct Child {
  pid_t pid = -1;
  int stdin_fd = -1;
  int stdout_fd = -1;

  bool Start(const std::vector<std::string>& argv, const std::string& out, bool pipes) {
    int in[2] = {-1, -1}, o[2] = {-1, -1};
    if (pipes && (::pipe(in) != 0 || ::pipe(o) != 0)) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (pipes) {
      posix_spawn_file_actions_adddup2(&fa, in[0], 0);
      posix_spawn_file_actions_adddup2(&fa, o[1], 1);
      for (int fd : {in[0], in[1], o[0], o[1]}) posix_spawn_file_actions_addclose(&fa, fd);
    } else {
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    }
    posix_spawn_file_actions_addopen(&fa, 2, (out + ".err").c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (pipes) {
      ::close(in[0]);
      ::close(o[1]);
      stdin_fd = in[1];
      stdout_fd = o[0];
    }
    return rc == 0;
  }
  // Ends it: SIGTERM (or closing its input), then SIGKILL after a bound.
  void Stop(bool by_input) {
    if (pid <= 0) return;
    if (by_input && stdin_fd >= 0) {
      ::close(stdin_fd);
      stdin_fd = -1;
    } else {
      ::kill(pid, SIGTERM);
    }
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
    if (stdin_fd >= 0) ::close(stdin_fd);
    if (stdout_fd >= 0) ::close(stdout_fd);
    stdin_fd = stdout_fd = -1;
  }
};

// Seconds from the agent's start to its registration; the agent keeps running in *agent.
double StartAgent(tools::testcollector::TestCollector& tc, const std::string& bin, Child& agent) {
  const auto t0 = bench::Clock::now();
  if (!agent.Start({bin}, "agent.out", false)) return -1;
  if (!tc.WaitEvent("register", "", std::chrono::seconds(60))) return -1;
  return bench::Seconds(t0);
}

void PrintRow(const char* name, const Status& a, const Status& b, double seconds) {
  std::printf("  %-22s %10.1f %10.1f %8ld %12.3f\n", name, b.rss_mb, b.hwm_mb, b.threads,
              (b.cpu_s - a.cpu_s) / seconds * 60.0);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc >= 2 ? std::max(1, std::atoi(argv[1])) : 60;
  const std::string bin = argc >= 3 ? argv[2] : AGENT_BIN;
  tools::testcollector::ScratchWorkDir dir("benchidle");  // the working directory from here
  tools::testcollector::TestCollector tc;
  std::string error;
  if (!tc.Start(tools::testcollector::LoopbackOptions(
                    kKey, std::string(collector::config::encrypt::kDefaultCipher), dir.path()),
                &error)) {
    std::fprintf(stderr, "test collector: %s\n", error.c_str());
    return 1;
  }
  std::ofstream("agent.yml") << "### agent ###\napikey: " << kKey
                             << "\ncollectorfqdn: 127.0.0.2\ncollectorport: " << tc.port() << "\n";
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("agent: %s\n", bin.c_str());

  // Start-up: first in the new directory, then a restart over what it made.
  bench::Samples first, restart;
  Child agent;
  for (int round = 0; round < 3; ++round) {
    for (const char* f : {"jobcache.bin", "validationcache.bin", "filescache.bin", "cmdcache.bin",
                          "regcache.bin", "dnscache.bin"}) {
      std::remove(f);
    }
    for (int pass = 0; pass < 2; ++pass) {
      const double s = StartAgent(tc, bin, agent);
      if (s < 0) {
        std::fprintf(stderr, "the agent did not register (see %s/agent.out)\n", dir.path().c_str());
        agent.Stop(false);
        return 1;
      }
      (pass == 0 ? first : restart).Add(s);
      if (round < 2 || pass == 0) agent.Stop(false);
    }
  }
  std::printf(
      "start-up to registration, 3 rounds: first (new directory) %s ms, restart %s ms, "
      "first / restart %s (goal: at most 1.5)\n\n",
      first.Text(1e3, "%.0f").c_str(), restart.Text(1e3, "%.0f").c_str(),
      bench::Ratios(first, restart).Text(1).c_str());

  // The Go client on the same collector, registered the same way.
  Child client;
  if (!client.Start({IDLECLIENT_BIN, "-addr", "127.0.0.2:" + std::to_string(tc.port()), "-cert",
                     dir.path() + "/cert/collector.cert"},
                    "client.out", true)) {
    std::fprintf(stderr, "the Go client did not start\n");
    agent.Stop(false);
    return 1;
  }
  char line[64] = {};
  const ssize_t n = ::read(client.stdout_fd, line, sizeof line - 1);
  if (n <= 0 || std::string(line).rfind("registered", 0) != 0 ||
      !tc.WaitEvent("register", "", std::chrono::seconds(30))) {
    std::fprintf(stderr, "the Go client did not register\n");
    client.Stop(true);
    agent.Stop(false);
    return 1;
  }

  std::this_thread::sleep_for(std::chrono::seconds(2));  // the first ticks settle
  const Status a0 = Read(agent.pid), c0 = Read(client.pid);
  const auto w0 = bench::Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wall = bench::Seconds(w0);
  const Status a1 = Read(agent.pid), c1 = Read(client.pid);
  std::printf("at rest for %d s, both registered with the test collector\n", seconds);
  std::printf("  %-22s %10s %10s %8s %12s\n", "", "VmRSS MB", "VmHWM MB", "threads", "CPU s/min");
  PrintRow("agent", a0, a1, wall);
  PrintRow("Go client", c0, c1, wall);
  std::printf(
      "  agent / Go client: resident %.2f, threads %.2f (goal: at most 12 MB and 10 "
      "threads)\n",
      a1.rss_mb / c1.rss_mb, static_cast<double>(a1.threads) / c1.threads);
  client.Stop(true);
  agent.Stop(false);
  tc.Stop();
  return 0;
}
