// Extracts the same fields from a 100,000-line listing with the extractor and with awk, in the
// same run, and prints both times and their ratio (goal: at most 1). Then runs random parsers
// over random outputs of growing size and prints how the time grows (goal: linearly, as the
// fitted complexity "N" says).
//
// The listing has the shape of "ls -l" output; both sides take the permission, owner, size and
// the (possibly blank-holding) name of every entry line, and skip the "total" line. Each side
// reads the listing from the same file, so the extractor's time includes reading it, as awk's
// does; awk's also includes starting its process. Times are wall-clock times.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "library/rawk/rawk_gen_test.h"
#include "library/rawk/rawk_types.h"

extern char** environ;

namespace {

using library::rawk::Rawk;
using library::rawk::RawkValue;
using Clock = std::chrono::steady_clock;

constexpr int kLines = 100000;

const char* const kAwkProgram =
    "$1 ~ /^[-dlcbps][-rwxsStT]/ && NF >= 9 {"
    " name = $9; for (i = 10; i <= NF; i++) name = name \" \" $i;"
    " print $1 \"\\t\" $3 \"\\t\" $5 \"\\t\" name }";

std::string MakeListing(int lines) {
  static const char* const kPerms[] = {"-rw-r--r--", "drwxr-xr-x", "lrwxrwxrwx", "-rwxr-xr-x"};
  static const char* const kOwners[] = {"root", "daemon", "www-data", "postgres"};
  std::string out = "total " + std::to_string(lines * 4) + "\n";
  for (int i = 0; i < lines; ++i) {
    out += kPerms[i % 4];
    out += ' ';
    out += std::to_string(1 + i % 7);
    out += ' ';
    out += kOwners[i % 4];
    out += "     ";
    out += kOwners[(i / 4) % 4];
    out += ' ';
    std::string size = std::to_string((i * 7919) % 1000000);
    out += std::string(8 - std::min<size_t>(size.size(), 8), ' ') + size;
    out += " Dec 15 20:";
    out += std::to_string(10 + i % 50);
    out += (i % 10 == 0) ? " file number " : " file-";
    out += std::to_string(i);
    out += ".conf\n";
  }
  return out;
}

Rawk ListingParser() {
  Rawk p;
  p.Init();
  p.SetFieldSeparator("");
  p.SetMode(library::rawk::ModeExtractField);
  p.AddLineRule("^[-dlcbps][-rwxsStT]",
                {RawkValue{.Name = "permission", .Index = 1},
                 RawkValue{.Name = "owner", .Index = 3}, RawkValue{.Name = "size", .Index = 5},
                 RawkValue{.Name = "name", .Index = 9, .IndexEnd = -1}})
      .SetType(library::rawk::ResultTypeList)
      .SetNumFieldRequried({">=9"});
  return p;
}

std::string ReadFile(const std::string& path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return out;
  struct stat st {};
  if (fstat(fd, &st) == 0) out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = read(fd, out.data() + got, out.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  close(fd);
  return out;
}

// Seconds of one extraction; rows gives the number of rows found.
double TimeRawk(const Rawk& p, const std::string& path, size_t& rows) {
  auto t0 = Clock::now();
  std::string content = ReadFile(path);
  auto r = p.Run(content, 0, nullptr, {});
  rows = r.resultList.size();
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (r.err) {
    std::fprintf(stderr, "extractor failed: %s\n", r.err->Error().c_str());
    std::exit(1);
  }
  return s;
}

// Seconds of one awk run over the file, its output counted in lines.
double TimeAwk(const std::string& path, const std::string& out_path, size_t& rows) {
  auto t0 = Clock::now();
  std::string prog = kAwkProgram;
  std::vector<char*> argv = {const_cast<char*>("awk"), prog.data(), const_cast<char*>(path.c_str()),
                             nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid;
  if (posix_spawnp(&pid, "awk", &actions, nullptr, argv.data(), environ) != 0) {
    std::perror("awk");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "awk failed\n");
    std::exit(1);
  }
  std::string out = ReadFile(out_path);
  rows = static_cast<size_t>(std::count(out.begin(), out.end(), '\n'));
  return s;
}

// The listing file, written once per process.
const std::string& ListingPath() {
  static const std::string path = [] {
    char tmpl[] = "/tmp/rawk-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    std::string p = std::string(tmpl) + "/listing.txt";
    std::ofstream(p, std::ios::binary) << MakeListing(kLines);
    return p;
  }();
  return path;
}

void BM_Extractor(benchmark::State& state) {
  const Rawk parser = ListingParser();
  const std::string& path = ListingPath();
  size_t rows = 0;
  for (auto _ : state) TimeRawk(parser, path, rows);
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_Extractor)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_Awk(benchmark::State& state) {
  const std::string& path = ListingPath();
  const std::string out_path = path + ".awk";
  size_t rows = 0;
  for (auto _ : state) TimeAwk(path, out_path, rows);
  state.counters["rows"] = static_cast<double>(rows);
  std::remove(out_path.c_str());
}
BENCHMARK(BM_Awk)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// The same random parsers over 4 to 32 copies of a 1,000-line random output: the fitted
// complexity shows whether the work grows with the output or faster.
const std::vector<Rawk>& RandomParsers() {
  static const std::vector<Rawk> parsers = [] {
    library::rawk::testing::Gen g(777);
    std::vector<Rawk> kept;
    const std::string unit = g.Output(1000);
    for (int i = 0; i < 400 && kept.size() < 15; ++i) {
      Rawk p = g.Parser();
      if (!p.Run(unit, 0, nullptr, {}).err) kept.push_back(std::move(p));
    }
    return kept;
  }();
  return parsers;
}

void BM_RandomParsersGrowth(benchmark::State& state) {
  library::rawk::testing::Gen g(778);
  const std::string unit = g.Output(1000);
  std::string out;
  for (int64_t k = 0; k < state.range(0); ++k) out += unit;
  const auto& parsers = RandomParsers();
  for (auto _ : state) {
    for (const auto& p : parsers) benchmark::DoNotOptimize(p.Run(out, 0, nullptr, {}));
  }
  state.SetComplexityN(state.range(0));
  state.counters["parsers"] = static_cast<double>(parsers.size());
}
BENCHMARK(BM_RandomParsersGrowth)
    ->RangeMultiplier(2)
    ->Range(4, 32)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

// Keeps each benchmark's time per iteration so that the ratio can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      const std::string& name = run.run_name.function_name;
      times_[name] = run.GetAdjustedRealTime();
      rows_[name] = run.counters.count("rows") ? run.counters.at("rows").value : 0;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times_, rows_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const std::string path = ListingPath();
  std::remove(path.c_str());
  rmdir(path.substr(0, path.rfind('/')).c_str());

  auto& t = reporter.times_;
  if (!t.count("BM_Extractor") || !t.count("BM_Awk")) return 0;
  double ours = t["BM_Extractor"], awk = t["BM_Awk"];
  double rows_ours = reporter.rows_["BM_Extractor"];
  double rows_awk = reporter.rows_["BM_Awk"];
  if (rows_ours != rows_awk || rows_ours != kLines) {
    std::fprintf(stderr, "row counts differ: extractor %.0f, awk %.0f, lines %d\n", rows_ours,
                 rows_awk, kLines);
    return 1;
  }
  std::printf("%d lines: extractor %.2f ms, awk %.2f ms, ratio extractor/awk %.2f (%s)\n", kLines,
              ours, awk, ours / awk, ours <= awk ? "at least as fast as awk" : "slower than awk");
  return 0;
}
