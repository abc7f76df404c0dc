// A pushed message while the agent's jobs block: two agents side by side, each against a test
// collector of its own, one at rest (no job) and one under work (forty monitor jobs whose
// commands sleep for the whole run). Rounds take turns between the two (the order alternating):
// the collector pushes a ping, and the time until the agent's ping request reaches it is one
// sample. Printed: the round trip of each (median and range, ms) and their ratio; for the agent
// under work also the time from its configuration to its job counts (due 5 s after it) and, for
// both, the time from a terminate signal to the end of the process.
//
//   bench_lanes [rounds]   rounds of pings (20)
//
// Goals: a ping answered within 1 s and the counts within their 5 s while forty jobs block; the
// end within 5 s of the signal.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bench.h"
#include "bench/common/collector.h"
#include "bench/common/process.h"
#include "tools/testcollector/testcollector.h"

namespace {

constexpr int kJobs = 40;
constexpr const char* kSleep = "3600.25";  // long enough for the whole run; ours to find

// One agent in a working directory of its own, against a collector of its own.
struct Agent {
  std::string name;
  std::unique_ptr<bench::ScratchDir> dir;
  tools::testcollector::TestCollector tc;
  bench::Child child;

  bool Start(const std::string& label) {
    name = label;
    dir = std::make_unique<bench::ScratchDir>("benchlanes");
    std::filesystem::create_directories(*dir / "cert");
    if (!bench::StartTestCollector(tc, dir->path(), *dir / "agent.yml")) return false;
    // The agent runs in its directory: it is the working directory while it starts.
    const auto here = std::filesystem::current_path();
    std::filesystem::current_path(dir->path());
    const bool started = child.Start({AGENT_BIN}, *dir / "agent.out", false);
    std::filesystem::current_path(here);
    return started && tc.WaitEvent("request", "MonitorConfigRequest", std::chrono::seconds(60));
  }

  // Seconds from a pushed ping to the agent's ping request.
  double Ping() {
    const std::size_t before = tc.Count("request", "MsgPing");
    const auto t0 = bench::Clock::now();
    tc.Command("push MsgPing {}");
    while (tc.Count("request", "MsgPing") == before) {
      if (bench::Seconds(t0) > 60) return 60;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return bench::Seconds(t0);
  }

  // Seconds from the terminate signal to the end of the process (to 0.1 s).
  double Terminate() {
    const auto t0 = bench::Clock::now();
    child.Stop(false);
    return bench::Seconds(t0);
  }
};

std::string Config() {
  std::string devices, monitors;
  for (int i = 1; i <= kJobs; ++i) {
    const std::string id = std::to_string(i);
    devices += std::string(i > 1 ? "," : "") + R"({"DeviceID":"dev-)" + id +
               R"(","Addr":"127.0.0.1","Properties":{"isagent":"true"}})";
    monitors += std::string(i > 1 ? "," : "") + R"({"MonitorID":"mon-)" + id +
                R"(","UpdatedAt":"2026-01-01T00:00:00Z","ServiceID":"svc-1","DeviceID":"dev-)" +
                id + R"("})";
  }
  return R"({"LastChecked":"2026-01-01T00:00:00Z","Devices":[)" + devices +
         R"(],"Services":[{"ServiceID":"svc-1","Name":"svc","Owner":"o","Version":1,)"
         R"("Interval":2000000000,"CommandSeqs":[{"Name":"seq","Commands":[{"CommandLine":)"
         R"("sleep )" +
         std::string(kSleep) + R"("}]}]}],"Monitors":[)" + monitors + "]}";
}

// Our sleeping commands now running on the host.
int Sleeping() {
  const std::string want = std::string("sleep") + '\0' + kSleep + '\0';
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "cmdline");
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    n += cmd == want ? 1 : 0;
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc >= 2 ? std::max(1, std::atoi(argv[1])) : 20;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Agent rest, work;
  if (!rest.Start("at rest") || !work.Start("40 jobs blocked")) {
    std::fprintf(stderr, "an agent did not start\n");
    return 1;
  }
  // The working agent's jobs: all forty inside their runs before the pings.
  work.tc.Command("reply MonitorConfigRequest true MonitorConfigResponse " + Config());
  work.tc.Command("push MsgGetMonitorConfig {}");
  const auto fetched = bench::Clock::now();
  while (work.tc.Count("request", "MonitorConfigRequest") < 2 && bench::Seconds(fetched) < 30) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  double counts = -1;
  while (Sleeping() < kJobs && bench::Seconds(fetched) < 30) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::printf("%d of %d commands blocked %.2f s after the configuration\n", Sleeping(), kJobs,
              bench::Seconds(fetched));

  auto samples =
      bench::Interleave(rounds, {[&] { return rest.Ping(); }, [&] { return work.Ping(); }});
  if (auto ev = work.tc.WaitFor(
          [](const nlohmann::json& e) { return e.value("type", "") == "MonitorCountRequest"; },
          std::chrono::seconds(30))) {
    counts = bench::Seconds(fetched);  // an upper bound: seen after the pings
  }
  std::printf("\nping round trip, %d rounds taking turns (ms, median [range])\n", rounds);
  std::printf("  %-18s %s\n", rest.name.c_str(), samples[0].Text(1e3).c_str());
  std::printf("  %-18s %s\n", work.name.c_str(), samples[1].Text(1e3).c_str());
  std::printf("  blocked / at rest  %s\n", bench::Ratios(samples[1], samples[0]).Text().c_str());
  std::printf("job counts seen %.2f s after the configuration (due 5 s after it)\n", counts);

  const double end_rest = rest.Terminate();
  const int left_before = Sleeping();
  const double end_work = work.Terminate();
  std::printf("\nterminate signal to the end of the process (s; goal: 5)\n");
  std::printf("  %-18s %.2f\n  %-18s %.2f (%d commands running before, %d after)\n",
              rest.name.c_str(), end_rest, work.name.c_str(), end_work, left_before, Sleeping());
  rest.tc.Stop();
  work.tc.Stop();
  return 0;
}
