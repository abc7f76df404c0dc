// The agent at rest with many monitor jobs: the release agent's own start-up against the test
// collector, then 0, 1,000 and 5,000 jobs configured as the monitor configuration hands them
// over, each in a fresh agent process. For each it prints the time the configuration took, and
// over a quiet window (60 s unless told otherwise) the agent's resident memory, its threads and
// its CPU time per minute. The agent without jobs is the baseline the others compare with.
//
//   bench_jobs [seconds]
//
// Goal: 1,000 idle jobs within 20 MB resident for the whole agent and under 1% of one core.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/main/agent.h"
#include "bench/common/bench.h"
#include "bench/common/collector.h"
#include "collector/cache/datacache.h"
#include "collector/client/tolmclient/status/status.h"
#include "collector/executor/executor.h"
#include "collector/executor/ssh/ssh.h"
#include "collector/executor/telnet/telnet.h"
#include "tools/testcollector/testcollector.h"

namespace {

namespace executor = collector::executor;
namespace mt = internal::messagetypes;
using Clock = std::chrono::steady_clock;

// VmRSS (kB) and Threads of this process.
std::pair<long, long> RssAndThreads() {
  const auto v = bench::ProcStatus({"VmRSS", "Threads"});
  return {v[0], v[1]};
}

double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The jobs a monitor configuration would give: a service of its own for each, on the agent's
// own host, every hour, spread over their first half hour.
executor::JobConfigData Job(int i) {
  // The agent watches its own host: one device and one credential for every job.
  static auto device = [] {
    auto d = std::make_shared<mt::device::DeviceConfig>();
    d->DeviceID = "bench-device";
    d->Addr = "127.0.0.1";
    d->Properties["isagent"] = "true";
    return d;
  }();
  static auto access = std::make_shared<mt::access::AccessConfig>();
  executor::JobConfigData job;
  job.MonitorID = "bench-" + std::to_string(i);
  job.Type = std::string(mt::configservice::jobtype::kMonitor);
  job.Interval = std::chrono::hours(1);
  job.UpdatedAt = library::clock::Default().Now();
  job.Service = std::make_shared<mt::service::ServiceConfig>();
  job.Service->Name = "bench-service-" + std::to_string(i);
  job.Service->Owner = "bench";
  job.Service->Timeout = std::chrono::minutes(2);
  job.Device = device;
  job.Access = access;
  return job;
}

// One agent: start-up as the agent program makes it, then n jobs, then the quiet window.
int Child(int n, int seconds) {
  collector::executor::ssh::InstallConnector();
  collector::executor::telnet::InstallConnector();
  agent::main::SetCacheHooks({
      [](const internal::tolmapi::Context& ctx) { collector::cache::Initialize(ctx); },
      [] { return collector::cache::SaveCache(internal::tolmapi::Context()); },
  });
  library::runtime::Runtime& rt = library::runtime::Default();
  const char* argv[] = {"agent", nullptr};
  if (auto err = agent::main::Initialize(1, argv, rt)) {
    std::fprintf(stderr, "start-up failed: %s\n", err->Error().c_str());
    return 1;
  }
  if (!collector::client::tolmclient::status::Connected()) return 1;
  const auto t0 = Clock::now();
  auto ctx = internal::tolmapi::WithTraceID({}, "bench");
  for (int i = 0; i < n; ++i) {
    if (!executor::ExecuteRepeatJob(ctx, Job(i))) return 1;
  }
  const double configure_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the first ticks settle
  const double cpu0 = CpuSeconds();
  const auto w0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu = CpuSeconds() - cpu0;
  const double wall = std::chrono::duration<double>(Clock::now() - w0).count();
  auto [rss, threads] = RssAndThreads();
  std::printf("RESULT %d %zu %.1f %ld %ld %.4f\n", n, executor::Default().CountRepeatJobs(),
              configure_ms, rss, threads, cpu / wall * 60.0);
  std::fflush(stdout);
  ::_exit(0);  // the figures are out; no shutdown to measure
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "--child") {
    return Child(std::atoi(argv[2]), std::atoi(argv[3]));
  }
  const int seconds = argc >= 2 ? std::max(1, std::atoi(argv[1])) : 60;
  tools::testcollector::ScratchWorkDir dir("benchjobs");
  tools::testcollector::TestCollector tc;
  if (!bench::StartTestCollector(tc, dir.path(), dir.path() + "/agent.yml")) return 1;

  std::printf("idle agent with jobs, %d s window each (CPU: seconds of CPU per minute)\n", seconds);
  std::printf("%8s %8s %14s %10s %8s %12s %10s\n", "jobs", "running", "configure ms", "RSS MB",
              "threads", "CPU s/min", "% core");
  long base_rss = 0;
  for (int n : {0, 1000, 5000}) {
    int out[2];
    if (::pipe(out) != 0) return 1;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      std::string nn = std::to_string(n), ss = std::to_string(seconds);
      ::execl("/proc/self/exe", argv[0], "--child", nn.c_str(), ss.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t r; (r = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, r);
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    auto at = text.find("RESULT ");
    if (at == std::string::npos) {
      std::fprintf(stderr, "agent with %d jobs gave no figures (status %d)\n", n, status);
      return 1;
    }
    std::istringstream in(text.substr(at + 7));
    int jobs = 0;
    std::size_t running = 0;
    double configure_ms = 0, cpu_per_min = 0;
    long rss = 0, threads = 0;
    in >> jobs >> running >> configure_ms >> rss >> threads >> cpu_per_min;
    if (n == 0) base_rss = rss;
    std::printf("%8d %8zu %14.1f %10.1f %8ld %12.3f %9.3f%%", jobs, running, configure_ms,
                rss / 1024.0, threads, cpu_per_min, cpu_per_min / 60.0 * 100.0);
    if (n > 0) std::printf("  (+%.1f MB over no jobs)", (rss - base_rss) / 1024.0);
    std::printf("\n");
    std::fflush(stdout);
  }
  tc.Stop();
  return 0;
}
