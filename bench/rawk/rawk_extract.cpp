// The extractor as a whole process, for the cold comparison with awk: reads an "ls -l" listing,
// extracts the permission, owner, size and name of every entry line, and prints them as the awk
// program of the benchmark does (tab-separated, one line per entry). The listing comes from a
// pipe and is read in 64 KiB pieces, as the agent reads a command's output.
//
//   rawk_extract              one pass over standard input, as its callers run the extractor:
//                             the pieces held whole within the bound on one output, then run
//                             over (Rawk::Run), the rows printed at the end
//   rawk_extract --caller     one pass over standard input as the agent's file listing runs
//                             it: each piece, as it is read, through the command's clean-up
//                             (ContentStream: lines, markers, notices) and the listing's line
//                             cleaning into a RawkStream, the rows taken as they close (the
//                             listing turns them into its records) and printed
//   rawk_extract --stream     one pass over standard input with the pieces written into a
//                             RawkStream as they are read, the rows printed as they close
//   rawk_extract FILE PASSES  PASSES held passes over FILE in this process (the output printed
//                             once); the time of each pass, read and print included, goes to
//                             stderr as "pass N SECONDS"
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "bench/rawk/listing.h"
#include "collector/executor/commandcontent/contentstream.h"
#include "library/rawk/rawk_stream.h"
#include "platform/process/output.h"

namespace {

// Reads fd to its end in 64 KiB pieces, handing each to take; false on a read error.
bool ReadPieces(int fd, const std::function<bool(std::string_view)>& take) {
  std::string piece(64 << 10, '\0');
  for (ssize_t n; (n = ::read(fd, piece.data(), piece.size())) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (!take(std::string_view(piece.data(), static_cast<size_t>(n)))) return false;
  }
  return true;
}

// One pass: read, extract, print (to out_fd, or only formatted when it is negative).
bool Pass(const library::rawk::Rawk& parser, int in_fd, int out_fd) {
  platform::process::BoundedOutput output;
  if (!ReadPieces(in_fd, [&](std::string_view p) {
        output.Append(p);
        return true;
      })) {
    return false;
  }
  const std::string text = std::move(output).Take();
  auto r = parser.Run(text, 0, nullptr, {});
  if (r.err) {
    std::fprintf(stderr, "extractor failed: %s\n", r.err->Error().c_str());
    return false;
  }
  return bench::rawk::PrintRows(r.resultList, out_fd);
}

// One pass with the pieces written into the run as they are read, the rows printed as they
// close.
bool StreamPass(const library::rawk::Rawk& parser, int in_fd, int out_fd) {
  library::rawk::RawkStream run(parser, nullptr, {});
  if (!ReadPieces(in_fd, [&](std::string_view p) {
        run.Write(p);
        return bench::rawk::PrintRows(run.TakeRows(), out_fd);
      })) {
    return false;
  }
  auto r = run.Finish();
  if (r.err) {
    std::fprintf(stderr, "extractor failed: %s\n", r.err->Error().c_str());
    return false;
  }
  return bench::rawk::PrintRows(r.resultList, out_fd);
}

// One pass as the file listing reads a command's output: clean-up and extraction as the pieces
// come, the rows taken as they close.
bool CallerPass(const library::rawk::Rawk& parser, int in_fd, int out_fd) {
  namespace cc = collector::executor::commandcontent;
  struct ToRun final : cc::ContentSink {
    const library::rawk::Rawk& parser;
    library::rawk::RawkStream run;
    explicit ToRun(const library::rawk::Rawk& p) : parser(p), run(p, nullptr, {}) {}
    void Write(std::string_view piece) override { run.Write(piece); }
    void Restart() override { run = library::rawk::RawkStream(parser, nullptr, {}); }
  } to_run(parser);
  cc::LineCleaner lines(to_run);
  cc::ContentStream content(lines);
  if (!ReadPieces(in_fd, [&](std::string_view p) {
        content.Write(p);
        return bench::rawk::PrintRows(to_run.run.TakeRows(), out_fd);
      })) {
    return false;
  }
  if (content.Finish() != 0) {
    std::fprintf(stderr, "the output carries no exit status 0\n");
    return false;
  }
  lines.Finish();
  auto r = to_run.run.Finish();
  if (r.err) {
    std::fprintf(stderr, "extractor failed: %s\n", r.err->Error().c_str());
    return false;
  }
  return bench::rawk::PrintRows(r.resultList, out_fd);
}

}  // namespace

int main(int argc, char** argv) {
  const library::rawk::Rawk parser = bench::rawk::ListingParser();
  if (argc == 1) return Pass(parser, 0, 1) ? 0 : 1;
  if (argc == 2 && std::string_view(argv[1]) == "--stream") return StreamPass(parser, 0, 1) ? 0 : 1;
  if (argc == 2 && std::string_view(argv[1]) == "--caller") return CallerPass(parser, 0, 1) ? 0 : 1;
  if (argc != 3) {
    std::fprintf(stderr,
                 "usage: rawk_extract [--stream|--caller] < LISTING | rawk_extract FILE PASSES\n");
    return 2;
  }
  const int passes = std::max(1, std::atoi(argv[2]));
  for (int i = 0; i < passes; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    const bool ok = Pass(parser, fd, i == 0 ? 1 : -1);
    ::close(fd);
    if (!ok) return 1;
    std::fprintf(stderr, "pass %d %.6f\n", i,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return 0;
}
