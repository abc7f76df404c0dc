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
//   rawk_extract --local FILE one pass over the output of "cat FILE" run as the local client
//                             runs a command (platform::process::Execute): the output handed over
//                             as it is read, through the clean-up and the listing's line
//                             cleaning into a RawkStream, the rows printed as they close
//   rawk_extract --local-held FILE
//                             the same run with the output held whole within its bound, its
//                             content cut out (GetContentFromString) and run over (Rawk::Run),
//                             as the local client ran it before
//   rawk_extract --shell FILE [TIMES]
//                             one pass over the output of "cat FILE" run at an interactive bash
//                             on a pseudo-terminal through the shell engine, as a command runs
//                             over the SSH shell or telnet: the content handed over as it is
//                             read into the listing's line cleaning and a RawkStream; the
//                             command's phases written to TIMES (see ShellPass)
//   rawk_extract --shell-held FILE [TIMES]
//                             the same run with the content held whole and run over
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
#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "bench/rawk/listing.h"
#include "collector/client/connclientshell/connclientshell.h"
#include "collector/executor/commandcontent/commandcontent.h"
#include "collector/executor/commandcontent/contentstream.h"
#include "internal/tolmapi/tolmapi.h"
#include "library/rawk/rawk_stream.h"
#include "library/stringconv/shellpath.h"
#include "platform/process/output.h"
#include "platform/process/process.h"
#include "tools/fakedevice/ptyshell.h"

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
  bench::rawk::RowPrinter printer(out_fd);
  if (!ReadPieces(in_fd, [&](std::string_view p) {
        run.Write(p);
        return printer.Add(run.TakeRows());
      })) {
    return false;
  }
  auto r = run.Finish();
  if (r.err) {
    std::fprintf(stderr, "extractor failed: %s\n", r.err->Error().c_str());
    return false;
  }
  return printer.Add(r.resultList) && printer.Flush();
}

// The listing's extractor as the content's taker: a restart begins the run again.
struct ToRun final : collector::executor::commandcontent::ContentSink {
  const library::rawk::Rawk& parser;
  library::rawk::RawkStream run;
  explicit ToRun(const library::rawk::Rawk& p) : parser(p), run(p, nullptr, {}) {}
  void Write(std::string_view piece) override { run.Write(piece); }
  void Restart() override { run = library::rawk::RawkStream(parser, nullptr, {}); }
};

// A command's content as the file listing takes it: the listing's line cleaning and the
// extraction as the pieces come, the rows taken as they close and printed.
class ListingForm final : public collector::executor::commandcontent::ContentSink {
 public:
  ListingForm(const library::rawk::Rawk& parser, int out_fd)
      : to_run_(parser), lines_(to_run_), printer_(out_fd) {}

  void Write(std::string_view piece) override {
    lines_.Write(piece);
    printed_ = printer_.Add(to_run_.run.TakeRows()) && printed_;
  }
  void Restart() override { lines_.Restart(); }

  bool Finish() {
    lines_.Finish();
    auto r = to_run_.run.Finish();
    if (r.err) {
      std::fprintf(stderr, "extractor failed: %s\n", r.err->Error().c_str());
      return false;
    }
    return printer_.Add(r.resultList) && printer_.Flush() && printed_;
  }

 private:
  ToRun to_run_;
  collector::executor::commandcontent::LineCleaner lines_;
  bench::rawk::RowPrinter printer_;
  bool printed_ = true;
};

// A command's output as the file listing takes it: clean-up and extraction as the pieces come.
class CallerForm {
 public:
  CallerForm(const library::rawk::Rawk& parser, int out_fd)
      : listing_(parser, out_fd), content_(listing_) {}

  bool Write(std::string_view piece) {
    content_.Write(piece);
    return true;
  }

  bool Finish() {
    if (content_.Finish() != 0) {
      std::fprintf(stderr, "the output carries no exit status 0\n");
      return false;
    }
    return listing_.Finish();
  }

 private:
  ListingForm listing_;
  collector::executor::commandcontent::ContentStream content_;
};

// One pass as the file listing reads a command's output from a pipe.
bool CallerPass(const library::rawk::Rawk& parser, int in_fd, int out_fd) {
  CallerForm form(parser, out_fd);
  return ReadPieces(in_fd, [&](std::string_view p) { return form.Write(p); }) && form.Finish();
}

// The listing printed by a process of its own, read as the local client reads a command's
// output: in pieces to the extractor, or held whole.
bool LocalPass(const library::rawk::Rawk& parser, const char* file, bool held, int out_fd) {
  namespace cc = collector::executor::commandcontent;
  platform::process::SpawnRequest req;
  req.executable = "/bin/cat";
  req.arguments = {file};
  if (held) {
    auto run = platform::process::Execute(req);
    if (!run.exited || run.exit_status != 0) return false;
    auto content = cc::GetContentFromString(run.output, "");
    std::string().swap(run.output);
    if (content.exit_code != 0) return false;
    auto r = parser.Run(cc::CleanLines(content.content), 0, nullptr, {});
    if (r.err) {
      std::fprintf(stderr, "extractor failed: %s\n", r.err->Error().c_str());
      return false;
    }
    return bench::rawk::PrintRows(r.resultList, out_fd);
  }
  CallerForm form(parser, out_fd);
  bool printed = true;
  req.on_output = [&](std::string_view piece) { printed = form.Write(piece) && printed; };
  auto run = platform::process::Execute(req);
  return printed && run.exited && run.exit_status == 0 && form.Finish();
}

// Notes when the first and the last of the content came through.
class Timed final : public collector::executor::commandcontent::ContentSink {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Timed(ContentSink& next) : next_(next) {}
  void Write(std::string_view piece) override {
    if (!any_) {
      first_ = Clock::now();
      first_cpu_ = ThreadCpu();
    }
    any_ = true;
    next_.Write(piece);
    last_ = Clock::now();
  }
  void Restart() override { next_.Restart(); }
  Clock::time_point first() const { return first_; }
  Clock::time_point last() const { return last_; }
  // The CPU time of the reading thread (the engine's reads and the taker's work) from the first
  // piece to now.
  double CpuSinceFirst() const { return ThreadCpu() - first_cpu_; }

 private:
  static double ThreadCpu() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  }

  ContentSink& next_;
  Clock::time_point first_{}, last_{};
  double first_cpu_ = 0;
  bool any_ = false;
};

double Since(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// "cat FILE" run at an interactive bash on a pseudo-terminal, as the shell engine runs a command
// over the SSH shell or telnet: the content handed over as it is read into the listing's form,
// or held whole and run over. With times, the command's phases are written there in seconds:
// "command" (the engine's whole run), and in pieces "start" (to the first of the content: the
// prompt discovery, the wrapped line, the login shell's start), "content" (its first piece to its
// last), "content_cpu" (the reading thread's CPU time from the first piece to the engine's
// return) and "end" (from the last piece to that return: the prompt recognised, the content
// ended).
bool ShellPass(const library::rawk::Rawk& parser, const char* file, bool held, int out_fd,
               const char* times) {
  namespace cc = collector::executor::commandcontent;
  namespace engine = collector::client::connclientshell;
  auto device = std::make_shared<internal::messagetypes::device::DeviceConfig>();
  device->DeviceType = "serveros";
  tools::fakedevice::PtyProgram program;
  program.argv = {"/bin/bash", "--norc", "--noprofile", "-i"};
  program.env = {"PATH=/usr/bin:/bin", "TERM=xterm", "PS1=bench$ ", "HISTFILE=", "LANG=C"};
  library::errors::ErrMsg err;
  auto shell = tools::fakedevice::PtyShell::Start(program, device, {}, &err);
  if (!shell) {
    std::fprintf(stderr, "no shell: %s\n", err ? err->Error().c_str() : "");
    return false;
  }
  const auto ctx = internal::tolmapi::WithDeviceConfig(internal::tolmapi::Context(), device);
  auto quoted = library::stringconv::QuoteShellPath(file, {.Braces = true});
  if (quoted.err) {
    std::fprintf(stderr, "%s\n", quoted.err->Error().c_str());
    return false;
  }
  const std::string command = "cat " + quoted.text;
  bool ok = false;
  std::string phases;
  const auto t0 = Timed::Clock::now();
  if (held) {
    auto r = shell->ExecuteCommand(ctx, command, {});
    phases = "command " + std::to_string(Since(t0, Timed::Clock::now()));
    if (!r.err && !r.timedout && r.exitCode == 0) {
      auto rows = parser.Run(cc::CleanLines(r.content), 0, nullptr, {});
      ok = !rows.err && bench::rawk::PrintRows(rows.resultList, out_fd);
    }
  } else {
    ListingForm form(parser, out_fd);
    Timed timed(form);
    auto r = engine::ExecuteCommandPieces(ctx, *shell, command, {}, timed);
    const double cpu = timed.CpuSinceFirst();
    const auto t1 = Timed::Clock::now();
    phases = "command " + std::to_string(Since(t0, t1)) + " start " +
             std::to_string(Since(t0, timed.first())) + " content " +
             std::to_string(Since(timed.first(), timed.last())) + " content_cpu " +
             std::to_string(cpu) + " end " + std::to_string(Since(timed.last(), t1));
    ok = !r.err && !r.timedout && r.exitCode == 0 && form.Finish();
  }
  (void)shell->Close(ctx, true);
  if (times != nullptr) {
    phases += "\n";
    std::FILE* f = std::fopen(times, "w");
    ok = f != nullptr && std::fputs(phases.c_str(), f) >= 0 && std::fclose(f) == 0 && ok;
  }
  if (!ok) std::fprintf(stderr, "the shell's command failed\n");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const library::rawk::Rawk parser = bench::rawk::ListingParser();
  if (argc == 1) return Pass(parser, 0, 1) ? 0 : 1;
  if (argc == 2 && std::string_view(argv[1]) == "--stream") return StreamPass(parser, 0, 1) ? 0 : 1;
  if (argc == 2 && std::string_view(argv[1]) == "--caller") return CallerPass(parser, 0, 1) ? 0 : 1;
  if (argc == 3 && std::string_view(argv[1]) == "--local") {
    return LocalPass(parser, argv[2], false, 1) ? 0 : 1;
  }
  if (argc == 3 && std::string_view(argv[1]) == "--local-held") {
    return LocalPass(parser, argv[2], true, 1) ? 0 : 1;
  }
  if ((argc == 3 || argc == 4) && std::string_view(argv[1]) == "--shell") {
    return ShellPass(parser, argv[2], false, 1, argc == 4 ? argv[3] : nullptr) ? 0 : 1;
  }
  if ((argc == 3 || argc == 4) && std::string_view(argv[1]) == "--shell-held") {
    return ShellPass(parser, argv[2], true, 1, argc == 4 ? argv[3] : nullptr) ? 0 : 1;
  }
  if (argc != 3) {
    std::fprintf(
        stderr,
        "usage: rawk_extract [--stream|--caller] < LISTING | rawk_extract --local[-held] FILE"
        " | rawk_extract --shell[-held] FILE [TIMES] | rawk_extract FILE PASSES\n");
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
