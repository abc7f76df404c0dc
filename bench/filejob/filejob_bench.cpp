// One file job over a tree of 10,000 small text files, beside `find -exec md5sum` over the same
// tree in the same run, interleaved and repeated. Two forms of the job: on the agent's own host
// (the host functions read the files in process) and through a shell with the Linux recipe
// ("ls", "file", "md5sum", one "cat" per text file), as on a device reached over SSH. Both
// peers run as cold processes: `-exec md5sum {} \;` (a process per file, like the recipe's
// contents) and `-exec md5sum {} +` (batched). Every run after the first compares with the
// cache and finds every file unchanged. Prints medians, ranges and ratios; removes its tree.
//
//   bench_filejob [files=10000] [repetitions=3]
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent/discovery/windows/localhost.h"
#include "collector/cache/datacache.h"
#include "collector/client/connclient/localclient/localclient.h"
#include "collector/client/serviceclient/recording_test.h"
#include "collector/executor/executorfile/linuxrecipe_test.h"
#include "collector/executor/executorfile/runner.h"
#include "collector/localhost/localhost.h"
#include "collector/log/log.h"
#include "internal/tolmapi/tolmapi.h"

extern char** environ;

namespace {

namespace api = internal::tolmapi;
namespace ef = collector::executor::executorfile;
using Clock = std::chrono::steady_clock;
using ef::Context;
using ef::ErrMsg;
using namespace std::chrono_literals;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Runs /bin/sh -c line with its output discarded; the seconds it took.
double Shell(const std::string& line) {
  const auto start = Clock::now();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"/bin/sh", "-c", line.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, "/bin/sh", &fa, nullptr, const_cast<char**>(argv), environ) != 0) {
    std::fprintf(stderr, "spawn failed\n");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  waitpid(pid, &status, 0);
  return Seconds(Clock::now() - start);
}

struct Series {
  std::string name;
  std::vector<double> runs;
  double Median() const {
    auto v = runs;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  double Min() const { return *std::min_element(runs.begin(), runs.end()); }
  double Max() const { return *std::max_element(runs.begin(), runs.end()); }
};

class TempDir {
 public:
  explicit TempDir(const char* prefix) {
    std::string templ = (std::filesystem::temp_directory_path() / prefix).string() + "-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) std::exit(1);
    path_ = templ;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int reps = argc > 2 ? std::atoi(argv[2]) : 3;
  TempDir tree("filejob-bench-tree");
  TempDir caches_dir("filejob-bench-caches");
  const int per_dir = 100;
  for (int i = 0; i < files; ++i) {
    const std::string dir = tree.path() + "/d" + std::to_string(i / per_dir);
    if (i % per_dir == 0) std::filesystem::create_directories(dir);
    std::ofstream(dir + "/f" + std::to_string(i) + ".conf")
        << "# settings " << i << "\nport=" << 1000 + i << "\nhost=host" << i % 17
        << ".example\nopts=a,b,c\n";
  }

  auto recorder = std::make_shared<collector::client::serviceclient::RecordingClient>();
  collector::client::serviceclient::SetClient(recorder);
  collector::localhost::Set(agent::discovery::windows::NewLocalHost());
  collector::cache::Caches caches(caches_dir.path());
  library::runtime::Runtime rt;

  auto job = std::make_shared<ef::JobConfigData>();
  job->ID = "bench";
  job->Type = "monitor";
  job->Service = std::make_shared<internal::messagetypes::service::ServiceConfig>();
  job->Service->Name = "svc";
  job->Service->Owner = "owner";
  job->Service->Timeout = 3600s;
  job->Device = std::make_shared<internal::messagetypes::device::DeviceConfig>();
  job->Device->DeviceType = "serveros";
  const auto ctx0 = api::WithTraceID({}, "bench");
  caches.Initialize(ctx0);

  // host: the agent's own host; shell: a device whose commands /bin/sh runs.
  auto run_job = [&](bool host) {
    auto device = std::make_shared<internal::messagetypes::device::DeviceConfig>(*job->Device);
    device->Properties.clear();
    device->Properties[host ? "isagent" : "sshport"] = host ? "true" : "22";
    device->Addr = host ? "10.0.0.1" : "10.0.0.2";
    auto j = std::make_shared<ef::JobConfigData>(*job);
    j->Device = device;
    j->Service->MonitoredFiles.Paths = {tree.path() + (host ? "/*/*.conf" : "/**/*.conf")};
    Context ctx = api::WithJob(ctx0, j);
    ctx = api::WithCommandFunction(ctx, ef::testing::LinuxRecipe());
    ctx = api::WithConnClient(ctx, api::NewCell<api::ConnClientSlot>());
    ef::FileRunnerOptions o;
    o.runtime = &rt;
    o.caches = &caches;
    o.connect = [device](const Context& c, const ef::JobConfigData&, std::string_view) {
      auto client = std::make_shared<collector::client::connclient::localclient::LocalClient>(
          device, library::encryption::EncryptedString(), 120s);
      return collector::client::ConnectResult{
          collector::client::connclient::StoreConnClient(c, client), 0, nullptr};
    };
    ef::FileRunner runner(std::move(o));
    const size_t before = recorder->Calls();
    const auto start = Clock::now();
    ErrMsg err = host ? runner.ExecuteLocalFile(ctx, *j) : runner.ExecuteSSHFile(ctx, *j);
    const double took = Seconds(Clock::now() - start);
    size_t records = 0;
    {
      std::lock_guard lock(recorder->mu);
      if (recorder->calls.size() > before) records = recorder->calls.back().changes.size();
      recorder->calls.clear();
    }
    if (err || records < static_cast<size_t>(files)) {
      std::fprintf(stderr, "the %s job found %zu of %d files%s\n", host ? "host" : "shell", records,
                   files, err ? (": " + err->Error()).c_str() : "");
      std::exit(1);
    }
    // Let the cache writer store the first run before the next one compares.
    for (int i = 0; i < 3000 && caches.GetOrAllocateFilesCache(ctx, device->Addr, "").size() <
                                    static_cast<size_t>(files);
         ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return took;
  };

  const std::string each = "find " + tree.path() + " -type f -exec md5sum {} \\;";
  const std::string batched = "find " + tree.path() + " -type f -exec md5sum {} +";
  std::printf("first runs (every file new): host %.2f s, shell %.2f s\n", run_job(true),
              run_job(false));
  Series peer_each{"find -exec md5sum {} \\;", {}}, peer_batch{"find -exec md5sum {} +", {}};
  Series host{"file job, host", {}}, shell{"file job, shell recipe", {}};
  for (int r = 0; r < reps; ++r) {
    peer_each.runs.push_back(Shell(each));
    host.runs.push_back(run_job(true));
    peer_batch.runs.push_back(Shell(batched));
    shell.runs.push_back(run_job(false));
  }
  std::printf("%d files, %d repetitions (median, range):\n", files, reps);
  for (const Series* s : {&peer_each, &peer_batch, &host, &shell}) {
    std::printf("  %-26s %8.3f s  [%.3f .. %.3f]\n", s->name.c_str(), s->Median(), s->Min(),
                s->Max());
  }
  std::printf("ratio host / find -exec {} \\;  %.2fx\n", host.Median() / peer_each.Median());
  std::printf("ratio host / find -exec {} +   %.2fx\n", host.Median() / peer_batch.Median());
  std::printf("ratio shell / find -exec {} \\; %.2fx\n", shell.Median() / peer_each.Median());
  std::printf("ratio shell / find -exec {} +  %.2fx\n", shell.Median() / peer_batch.Median());
  collector::client::serviceclient::SetClient(nullptr);
  return 0;
}
