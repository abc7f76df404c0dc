// The agent under a hostile collector: the agent program as a process of its own, registered
// with the test collector, which then pushes junk on the dispatch stream for five minutes (unless
// told otherwise) as fast as the agent takes it: file and command validations without a device,
// empty device validations, pings, message types nobody knows, bodies that do not decode. It
// prints, at the start of the push, at its end and after a quiet half minute: the lines the agent
// has logged, its threads and its resident memory (VmRSS, of it RssAnon: its own data), and the
// lines of each kind logged during the push. Goals: the lines of one kind stay bounded (a few a
// minute and a count of those dropped), the threads and the resident memory at the end are
// those of the start.
//
//   bench_hostile [seconds [agent...]]   seconds: the push (300); agent: the programs to
//                                        measure one after the other (the tree's own unless
//                                        given; scripts/bench adds the release build)
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bench.h"
#include "bench/common/collector.h"
#include "bench/common/process.h"
#include "tools/testcollector/testcollector.h"

namespace {

// The lines in the agent's two output files.
std::vector<std::string> Lines(const std::string& out) {
  std::vector<std::string> lines;
  for (const std::string& f : {out, out + ".err"}) {
    std::ifstream in(f);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  return lines;
}

// The kind of a log line: its level and message, numbers and hexadecimal runs blanked, cut short.
std::string KindOf(const std::string& line) {
  std::string msg = line;
  if (auto dash = line.find(" - "); dash != std::string::npos) {
    std::istringstream head(line);
    std::string date, time, level;
    head >> date >> time >> level;
    msg = level + " " + line.substr(dash + 3);
  }
  std::string kind;
  for (char c : msg) {
    const bool digit = std::isdigit(static_cast<unsigned char>(c)) != 0;
    if (digit && !kind.empty() && kind.back() == '#') continue;
    kind.push_back(digit ? '#' : c);
    if (kind.size() >= 72) break;
  }
  return kind;
}

struct Point {
  bench::Status s;
  std::size_t lines = 0;
  std::map<std::string, std::size_t> kinds;  // lines of each kind so far
};

Point Take(pid_t pid, const std::string& out) {
  Point p{bench::Read(pid), 0, {}};
  const std::vector<std::string> lines = Lines(out);
  p.lines = lines.size();
  for (const std::string& line : lines) ++p.kinds[KindOf(line)];
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc >= 2 ? std::max(1, std::atoi(argv[1])) : 300;
  std::vector<std::string> bins;
  for (int i = 2; i < argc; ++i) bins.push_back(argv[i]);
  if (bins.empty()) bins.push_back(AGENT_BIN);
  constexpr int kQuiet = 30;

  tools::testcollector::ScratchWorkDir dir("benchhostile");  // the working directory from here
  tools::testcollector::TestCollector tc;
  if (!bench::StartTestCollector(tc, dir.path(), "agent.yml")) return 1;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  for (std::size_t k = 0; k < bins.size(); ++k) {
    const std::string& bin = bins[k];
    const std::string out = "agent" + std::to_string(k) + ".out";
    bench::Child agent;
    if (!agent.Start({bin}, out, false) ||
        !tc.WaitEvent("register", "", std::chrono::seconds(60))) {
      std::fprintf(stderr, "%s did not register (see %s/%s)\n", bin.c_str(), dir.path().c_str(),
                   out.c_str());
      agent.Stop(false);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));  // start-up's own work settles
    const Point start = Take(agent.pid, out);
    const auto t0 = bench::Clock::now();
    tc.Command("hostile " + std::to_string(seconds) + "s");
    auto done = tc.WaitEvent("hostile", "", std::chrono::seconds(seconds + 120));
    const double pushed_s = bench::Seconds(t0);
    const Point end = Take(agent.pid, out);
    std::this_thread::sleep_for(std::chrono::seconds(kQuiet));
    const Point after = Take(agent.pid, out);
    const bool alive = ::waitpid(agent.pid, nullptr, WNOHANG) == 0;
    agent.Stop(false);
    if (!done) {
      std::fprintf(stderr, "the push did not end\n");
      return 1;
    }
    const double count = done->value("count", 0.0);

    std::printf("%s\n  %.0f messages pushed in %.0f s (%.0f a second)%s\n", bin.c_str(), count,
                pushed_s, count / pushed_s, alive ? "" : "; THE AGENT ENDED");
    std::printf("  %-22s %12s %12s %16s\n", "", "push starts", "push ends",
                ("+" + std::to_string(kQuiet) + " s quiet").c_str());
    std::printf("  %-22s %12zu %12zu %16zu\n", "log lines", start.lines, end.lines, after.lines);
    std::printf("  %-22s %12ld %12ld %16ld\n", "threads", start.s.threads, end.s.threads,
                after.s.threads);
    std::printf("  %-22s %12.1f %12.1f %16.1f\n", "VmRSS MB", start.s.rss_mb, end.s.rss_mb,
                after.s.rss_mb);
    std::printf("  %-22s %12.1f %12.1f %16.1f\n", "  RssAnon MB", start.s.anon_mb, end.s.anon_mb,
                after.s.anon_mb);
    std::printf("  %-22s %12s %12.1f %16s\n", "VmHWM MB", "", end.s.hwm_mb, "");
    std::printf(
        "  end / start: resident %.2f, threads %.2f; lines during the push %zu (%.1f a minute)\n",
        end.s.rss_mb / start.s.rss_mb,
        static_cast<double>(end.s.threads) / static_cast<double>(start.s.threads),
        end.lines - start.lines, (end.lines - start.lines) * 60.0 / pushed_s);

    std::vector<std::pair<std::size_t, std::string>> top;
    for (const auto& [kind, n] : end.kinds) {
      auto before = start.kinds.find(kind);
      const std::size_t was = before == start.kinds.end() ? 0 : before->second;
      if (n > was) top.push_back({n - was, kind});
    }
    std::sort(top.rbegin(), top.rend());
    std::printf("  lines of each kind during the push (the commonest %zu of %zu):\n",
                std::min<std::size_t>(top.size(), 10), top.size());
    for (std::size_t i = 0; i < top.size() && i < 10; ++i) {
      std::printf("    %6zu  %s\n", top[i].first, top[i].second.c_str());
    }
  }
  tc.Stop();
  return 0;
}
