// The extractor as a whole process, for the cold comparison with awk: reads FILE, extracts the
// permission, owner, size and name of every entry line of an "ls -l" listing, and prints them
// as the awk program of the benchmark does (tab-separated, one line per entry).
//
//   rawk_extract FILE            one pass, as a cold process
//   rawk_extract FILE PASSES     PASSES passes in this process (the output printed once); the
//                                time of each pass, read and print included, goes to stderr
//                                as "pass N SECONDS"
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/rawk/listing.h"

namespace {

// One pass: read, extract, print (to out_fd, or only formatted when it is negative).
bool Pass(const library::rawk::Rawk& parser, const char* path, int out_fd) {
  const std::string content = bench::rawk::ReadFile(path);
  auto r = parser.Run(content, 0, nullptr, {});
  if (r.err) {
    std::fprintf(stderr, "extractor failed: %s\n", r.err->Error().c_str());
    return false;
  }
  return bench::rawk::PrintRows(r.resultList, out_fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: rawk_extract FILE [PASSES]\n");
    return 2;
  }
  const int passes = argc == 3 ? std::max(1, std::atoi(argv[2])) : 1;
  const library::rawk::Rawk parser = bench::rawk::ListingParser();
  for (int i = 0; i < passes; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!Pass(parser, argv[1], i == 0 ? 1 : -1)) return 1;
    if (passes > 1) {
      std::fprintf(stderr, "pass %d %.6f\n", i,
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  return 0;
}
