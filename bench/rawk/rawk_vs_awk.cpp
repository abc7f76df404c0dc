// Extracts the same fields from a 100,000-line listing with the extractor and with awk, in the
// same run, and prints both times and their ratio.
//
//   rawk_vs_awk [lines] [repeats]
//
// The listing has the shape of "ls -l" output; both sides take the permission, owner, size and
// the (possibly blank-holding) name of every entry line, and skip the "total" line. Each side
// reads the listing from the same file, so the extractor's time includes reading it, as awk's
// does; awk's also includes starting the process.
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
#include <string>
#include <vector>

#include "library/rawk/rawk_types.h"

extern char** environ;

namespace {

using library::rawk::Rawk;
using library::rawk::RawkValue;
using Clock = std::chrono::steady_clock;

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

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int lines = argc > 1 ? std::atoi(argv[1]) : 100000;
  int repeats = argc > 2 ? std::atoi(argv[2]) : 7;
  char dir_tmpl[] = "/tmp/rawk-bench-XXXXXX";
  if (mkdtemp(dir_tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  std::string dir = dir_tmpl;
  std::string path = dir + "/listing.txt", out_path = dir + "/awk.out";
  std::ofstream(path, std::ios::binary) << MakeListing(lines);

  const Rawk parser = ListingParser();
  std::vector<double> rawk_times, awk_times;
  size_t rawk_rows = 0, awk_rows = 0;
  // Alternate the two so that both see the same state of the machine.
  for (int i = 0; i < repeats; ++i) {
    rawk_times.push_back(TimeRawk(parser, path, rawk_rows));
    awk_times.push_back(TimeAwk(path, out_path, awk_rows));
  }
  std::remove(path.c_str());
  std::remove(out_path.c_str());
  rmdir(dir.c_str());

  if (rawk_rows != awk_rows || rawk_rows != static_cast<size_t>(lines)) {
    std::fprintf(stderr, "row counts differ: extractor %zu, awk %zu, lines %d\n", rawk_rows,
                 awk_rows, lines);
    return 1;
  }
  double r = Median(rawk_times), a = Median(awk_times);
  std::printf("lines: %d, rows: %zu, repeats: %d (medians)\n", lines, rawk_rows, repeats);
  std::printf("extractor: %.2f ms\n", r * 1e3);
  std::printf("awk:       %.2f ms\n", a * 1e3);
  std::printf("ratio extractor/awk: %.2f (%s)\n", r / a,
              r <= a ? "at least as fast as awk" : "slower than awk");
  return 0;
}
