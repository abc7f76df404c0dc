// The extractor against gawk and mawk on the same 100,000-line "ls -l" listing with the same
// output (the permission, owner, size and possibly blank-holding name of every entry line), in
// the same run:
//   - cold: each side a whole new process reading the listing from a pipe (as the agent reads a
//     command's output), its output to a file, the five interleaved and repeated; wall time,
//     peak resident memory and minor page faults. The listing is a wrapped command's output
//     (its start and end markers around it). The extractor runs in three forms: "caller", as
//     the agent's file listing runs it (each piece, as it is read, through the command's
//     clean-up and the listing's line cleaning into a RawkStream, the rows taken as they close);
//     "held", the pieces held whole and run over (Rawk::Run, as the callers ran it before);
//     and "streamed", the pieces written into a RawkStream as they are read, the rows printed
//     as they close (as awk reads and prints). "local" and "local held" read the listing as the
//     local client reads a command's output (a process of its own printing it, read by the
//     process runner): in pieces into the caller's form, and held whole as before. "shell" and
//     "shell held" read it as the SSH shell and telnet clients do: "cat" run at an interactive
//     bash on a pseudo-terminal through the shell engine, the content in pieces into the
//     listing's form, and held whole; their phases are printed too (the engine's waits before
//     the content, the content's flow, the end), and the content's flow against gawk's run;
//   - warm: the held extractor's later passes in one process (read, extract, print), against
//     the awks' cold runs (an awk has no warm form).
// Each figure is the median with the range of the rounds. The outputs are compared first.
// Then the local client's reader at growing listing sizes shows the peak of each form (in pieces
// it should stay flat), and random parsers over random outputs of growing size show how the
// time grows (it should grow linearly). Everything is made under a scratch directory that is
// removed at the end.
//
//   bench_rawk [rounds]
//
// Goal: the cold extractor at most gawk's time, with a peak under twice gawk's.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bench/common/bench.h"
#include "bench/rawk/listing.h"
#include "library/rawk/rawk_gen_test.h"

namespace {

constexpr int kLines = 100000;

struct Side {
  std::string name;
  std::vector<std::string> argv;
  bench::Samples wall, rss_mb, faults;
  std::string times;  // where the side writes its phases ("name seconds ..."), if it does
  std::map<std::string, bench::Samples> phases;
};

// The phases a shell side wrote (see rawk_extract's ShellPass), added to its samples.
void ReadPhases(Side& side) {
  std::istringstream in(bench::rawk::ReadFile(side.times));
  std::string name;
  double secs = 0;
  while (in >> name >> secs) side.phases[name].Add(secs);
}

bool SameFile(const std::string& a, const std::string& b) {
  return bench::rawk::ReadFile(a) == bench::rawk::ReadFile(b);
}

// The time of each pass after the first of `rawk_extract FILE passes`.
bench::Samples WarmPasses(const std::string& listing, const std::string& dir, int passes) {
  bench::Samples s;
  const std::string err = dir + "/warm.err";
  // stderr is where the passes are timed: run through the shell to keep it.
  const std::string cmd = std::string(RAWK_EXTRACT_BIN) + " " + listing + " " +
                          std::to_string(passes) + " >/dev/null 2>" + err;
  if (std::system(cmd.c_str()) != 0) return s;
  std::istringstream in(bench::rawk::ReadFile(err));
  std::string word;
  int n = 0;
  double secs = 0;
  while (in >> word >> n >> secs) {
    if (word == "pass" && n > 0) s.Add(secs);
  }
  return s;
}

// The local client's reader at growing output sizes: the peak of the form in pieces should stay
// flat, the held form's grows with the output.
void LocalPeaks(const bench::ScratchDir& dir, int rounds) {
  std::printf("\nlocal client's reader, peak RSS MB by listing size: median [range]\n");
  std::printf("  %-10s %-22s %-22s %s\n", "lines", "in pieces", "held", "held / in pieces");
  for (int lines : {kLines, 4 * kLines, 16 * kLines}) {
    const std::string file = dir / ("listing" + std::to_string(lines));
    std::ofstream(file, std::ios::binary)
        << "tolm\\_start\n"
        << bench::rawk::MakeListing(lines) << "tolm\\_end\\_0\\_\n$ ";
    bench::Samples pieces, held;
    const std::string out = dir / "local-out";
    std::vector<std::function<double()>> runs;
    for (auto [form, samples] : {std::pair{"--local", &pieces}, std::pair{"--local-held", &held}}) {
      runs.push_back([&, form, samples] {
        bench::ProcessRun r = bench::RunProcess({RAWK_EXTRACT_BIN, form, file}, "", out);
        if (!r.ok()) {
          std::fprintf(stderr, "rawk_extract %s failed\n", form);
          std::exit(1);
        }
        samples->Add(static_cast<double>(r.max_rss_kb) / 1024.0);
        return r.wall;
      });
    }
    (void)bench::Interleave(rounds, runs);
    std::printf("  %-10d %-22s %-22s %s\n", lines, pieces.Text(1, "%.1f").c_str(),
                held.Text(1, "%.1f").c_str(), bench::Ratios(held, pieces).Text(1).c_str());
    std::filesystem::remove(file);
  }
}

void Growth() {
  library::rawk::testing::Gen g(777);
  std::vector<library::rawk::Rawk> parsers;
  const std::string unit = g.Output(1000);
  for (int i = 0; i < 400 && parsers.size() < 15; ++i) {
    library::rawk::Rawk p = g.Parser();
    if (!p.Run(unit, 0, nullptr, {}).err) parsers.push_back(std::move(p));
  }
  library::rawk::testing::Gen g2(778);
  const std::string base = g2.Output(1000);
  std::printf(
      "\n%zu random parsers over k copies of a 1,000-line random output (ms per copy "
      "should stay flat):\n",
      parsers.size());
  for (int k = 4; k <= 32; k *= 2) {
    std::string out;
    for (int i = 0; i < k; ++i) out += base;
    bench::Samples s;
    for (int r = 0; r < 3; ++r) {
      const auto t0 = bench::Clock::now();
      for (const auto& p : parsers) (void)p.Run(out, 0, nullptr, {});
      s.Add(bench::Seconds(t0));
    }
    std::printf("  k=%-3d %8.2f ms, %.3f ms per copy\n", k, s.Median() * 1e3, s.Median() * 1e3 / k);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc >= 2 ? std::max(1, std::atoi(argv[1])) : 9;
  bench::ScratchDir dir("rawkbench");
  const std::string listing = dir / "listing.txt";
  // What the agent reads of a wrapped listing command: the markers around the listing.
  std::ofstream(listing, std::ios::binary)
      << "tolm\\_start\n"
      << bench::rawk::MakeListing(kLines) << "tolm\\_end\\_0\\_\n$ ";
  // The listing alone, for the shell, whose command line the engine wraps with the markers.
  const std::string plain = dir / "plain.txt";
  std::ofstream(plain, std::ios::binary) << bench::rawk::MakeListing(kLines);

  // Each side reads the listing from a pipe.
  auto piped = [&listing](const std::string& reader) -> std::vector<std::string> {
    return {"/bin/sh", "-c", "cat " + listing + " | " + reader};
  };
  const std::string awk_program = std::string("'") + bench::rawk::kAwkProgram + "'";
  // A side: its name and command line; its samples start empty.
  auto side = [](std::string name, std::vector<std::string> argv) {
    Side s;
    s.name = std::move(name);
    s.argv = std::move(argv);
    return s;
  };
  std::vector<Side> sides = {
      side("caller", piped(std::string(RAWK_EXTRACT_BIN) + " --caller")),
      side("held", piped(RAWK_EXTRACT_BIN)),
      side("local", {RAWK_EXTRACT_BIN, "--local", listing}),
      side("local held", {RAWK_EXTRACT_BIN, "--local-held", listing}),
      side("shell", {RAWK_EXTRACT_BIN, "--shell", plain, dir / "shell.times"}),
      side("shell held", {RAWK_EXTRACT_BIN, "--shell-held", plain, dir / "shell-held.times"}),
      side("streamed", piped(std::string(RAWK_EXTRACT_BIN) + " --stream")),
      side("gawk", piped("gawk " + awk_program)),
      side("mawk", piped("mawk " + awk_program)),
  };
  // The same output first.
  for (size_t i = 0; i < sides.size(); ++i) {
    const std::string out = dir / ("out" + std::to_string(i));
    if (!bench::RunProcess(sides[i].argv, "", out).ok()) {
      std::fprintf(stderr, "%s did not run\n", sides[i].name.c_str());
      return 1;
    }
    if (i > 0 && !SameFile(dir / "out0", out)) {
      std::fprintf(stderr, "%s printed another output than the caller's extractor\n",
                   sides[i].name.c_str());
      return 1;
    }
  }
  const std::string out = dir / "out";
  std::vector<std::function<double()>> runs;
  for (auto& side : sides) {
    runs.push_back([&side, &out] {
      bench::ProcessRun r = bench::RunProcess(side.argv, "", out);
      if (!r.ok()) {
        std::fprintf(stderr, "%s failed\n", side.name.c_str());
        std::exit(1);
      }
      side.rss_mb.Add(static_cast<double>(r.max_rss_kb) / 1024.0);
      side.faults.Add(static_cast<double>(r.minor_faults));
      if (!side.times.empty()) ReadPhases(side);
      return r.wall;
    });
  }
  for (auto& side : sides) {
    if (side.argv.size() == 4 && side.argv[1].starts_with("--shell")) side.times = side.argv[3];
  }
  auto walls = bench::Interleave(rounds, runs);
  for (size_t i = 0; i < sides.size(); ++i) sides[i].wall = walls[i];

  std::printf("%d-line listing, %d interleaved rounds: median [range]\n\n", kLines, rounds);
  std::printf("cold: whole processes reading the same listing from a pipe, same output\n");
  std::printf("  %-10s %-26s %-22s %s\n", "", "wall ms", "peak RSS MB", "minor faults");
  for (const auto& s : sides) {
    std::printf("  %-10s %-26s %-22s %s\n", s.name.c_str(), s.wall.Text(1e3, "%.1f").c_str(),
                s.rss_mb.Text(1, "%.1f").c_str(), s.faults.Text(1, "%.0f").c_str());
  }
  constexpr size_t kFirstAwk = 7;  // the awks are the sides from here on
  for (size_t e = 0; e < kFirstAwk; ++e) {
    for (size_t i = kFirstAwk; i < sides.size(); ++i) {
      std::printf("  %s / %s: time %s, peak %s\n", sides[e].name.c_str(), sides[i].name.c_str(),
                  bench::Ratios(sides[e].wall, sides[i].wall).Text(1).c_str(),
                  bench::Ratios(sides[e].rss_mb, sides[i].rss_mb).Text(1).c_str());
    }
  }
  std::printf("  goal: time at most 1 and peak under 2 against gawk\n\n");

  // Where a shell side's time goes: the engine's waits before the content (the flushing reads of
  // the prompt discovery each end after a quiet second), the content's flow through the
  // pseudo-terminal and the engine, and the end.
  std::printf("shell phases, ms: median [range]\n");
  for (const auto& side : sides) {
    if (side.phases.empty()) continue;
    std::printf("  %-10s", side.name.c_str());
    for (const auto& [name, samples] : side.phases) {
      std::printf(" %s %s", name.c_str(), samples.Text(1e3, "%.0f").c_str());
    }
    std::printf("\n");
    if (auto content = side.phases.find("content"); content != side.phases.end()) {
      std::printf("  %-10s content / gawk's whole run: %s\n", "",
                  bench::Ratios(content->second, sides[kFirstAwk].wall).Text(1).c_str());
    }
  }
  std::printf("\n");

  const bench::Samples warm = WarmPasses(listing, dir.path(), rounds + 1);
  std::printf("warm: the held extractor's later passes in one process\n");
  std::printf("  held       %s ms\n", warm.Text(1e3, "%.1f").c_str());
  for (size_t i = kFirstAwk; i < sides.size(); ++i) {
    std::printf("  held warm / %s cold: %.2f\n", sides[i].name.c_str(),
                warm.Median() / sides[i].wall.Median());
  }
  LocalPeaks(dir, std::max(3, rounds / 3));
  Growth();
  return 0;
}
