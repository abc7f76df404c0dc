// The extractor as a whole process, for the cold comparison with awk: reads FILE, extracts the
// permission, owner, size and name of every entry line of an "ls -l" listing, and prints them
// as the awk program of the benchmark does (tab-separated, one line per entry).
//
//   rawk_extract FILE            one pass, as a cold process: the file held whole and run over
//                                (Rawk::Run), the rows printed at the end
//   rawk_extract FILE PASSES     PASSES passes in this process (the output printed once); the
//                                time of each pass, read and print included, goes to stderr
//                                as "pass N SECONDS"
//   rawk_extract --stream FILE   one pass with the file read in 64 KiB pieces into a RawkStream,
//                                the rows printed as they close (as awk reads and prints)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/rawk/listing.h"
#include "library/rawk/rawk_stream.h"

namespace {

// The whole file, held as the agent holds a command's output: mapped from the page cache (no
// copy, and its pages come in several at a time as they are read); read into memory where it
// cannot be mapped.
class Input {
 public:
  explicit Input(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (p != MAP_FAILED) {
        map_ = p;
        text_ = std::string_view(static_cast<const char*>(p), static_cast<size_t>(st.st_size));
      }
    }
    if (fd >= 0) ::close(fd);
    if (!map_) {
      read_ = bench::rawk::ReadFile(path);
      text_ = read_;
    }
  }
  ~Input() {
    if (map_) ::munmap(map_, text_.size());
  }
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  std::string_view text() const { return text_; }

 private:
  void* map_ = nullptr;
  std::string read_;
  std::string_view text_;
};

// One pass: read, extract, print (to out_fd, or only formatted when it is negative).
bool Pass(const library::rawk::Rawk& parser, const char* path, int out_fd) {
  const Input input(path);
  auto r = parser.Run(input.text(), 0, nullptr, {});
  if (r.err) {
    std::fprintf(stderr, "extractor failed: %s\n", r.err->Error().c_str());
    return false;
  }
  return bench::rawk::PrintRows(r.resultList, out_fd);
}

// One pass reading the file in pieces, the rows printed as they close.
bool StreamPass(const library::rawk::Rawk& parser, const char* path, int out_fd) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  library::rawk::RawkStream run(parser, nullptr, {});
  std::string piece(64 << 10, '\0');
  bool ok = true;
  for (ssize_t n; ok && (n = ::read(fd, piece.data(), piece.size())) != 0;) {
    if (n < 0) {
      ok = errno == EINTR;
      continue;
    }
    run.Write(std::string_view(piece.data(), static_cast<size_t>(n)));
    ok = bench::rawk::PrintRows(run.TakeRows(), out_fd);
  }
  ::close(fd);
  auto r = run.Finish();
  if (r.err) {
    std::fprintf(stderr, "extractor failed: %s\n", r.err->Error().c_str());
    return false;
  }
  return ok && bench::rawk::PrintRows(r.resultList, out_fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--stream") {
    return StreamPass(bench::rawk::ListingParser(), argv[2], 1) ? 0 : 1;
  }
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: rawk_extract FILE [PASSES] | --stream FILE\n");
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
