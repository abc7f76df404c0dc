// Helpers shared by the engine's sources.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "collector/client/connclientshell/connclientshell.h"
#include "collector/executor/commandcontent/contentstream.h"

namespace collector::client::connclientshell::detail {

// The clear text of an encrypted value under the process-wide encryption context.
std::string Clear(const EncryptedString& value);

// The context with the shell's clear password and privileged password (and the extra texts)
// added to its secrets, so that log lines and the transcript mask them. The context itself when
// they are listed already.
Context WithShellSecrets(const Context& ctx, const ConnClientShell& shell,
                         const std::vector<std::string>& extra = {});

// s without white space at both ends.
std::string Trim(std::string_view s);

using collector::executor::commandcontent::ContentSink;
using collector::executor::commandcontent::LogExcerpt;

// sudo's answer to a wrong password.
inline constexpr std::string_view kSudoRefused = "Sorry, try again.";

// A command's output handed on as it is read, within the bound on what one command keeps. Each
// read of the command keeps in its own output what its caller looks at (its last lines, enough
// of them for a text of keep bytes) and passes the lines before them here; the caller then
// writes what it kept of the read.
class OutputPass {
 public:
  OutputPass(ContentSink& next, std::size_t max) : seen_(next, kSudoRefused), max_(max) {}

  // A read of the command begins: its caller compares its output, trimmed, with texts shorter
  // than keep bytes.
  void BeginRead(std::size_t keep) {
    keep_ = std::max<std::size_t>(keep, 1);
    passed_ = false;
  }
  // Where a read's output (lines, the last one ended) can be cut: what comes before goes on.
  std::size_t Passable(std::string_view output) const;
  // The next of the command's output; what passes the bound is counted.
  void Write(std::string_view text);

  // Something was written since the read began.
  bool passed() const { return passed_; }
  // Bytes written so far, kept or not.
  std::size_t written() const { return kept_ + dropped_; }
  std::size_t kept() const { return kept_; }
  std::size_t dropped() const { return dropped_; }
  // sudo refused the password somewhere in the output.
  bool refused() const { return seen_.found(); }
  const LogExcerpt& excerpt() const { return excerpt_; }

 private:
  collector::executor::commandcontent::TextSeen seen_;
  LogExcerpt excerpt_;
  std::size_t max_;
  std::size_t keep_ = 1;
  std::size_t kept_ = 0;
  std::size_t dropped_ = 0;
  bool passed_ = false;
};

// ReadUntil of a read that follows an answered pager prompt: its first line starts on the prompt's
// line (pager_line, as it was read), so that the sequence erasing the prompt is applied to it.
// With pass, the lines that the read need not keep are handed there as they are read.
ExpectResult ReadUntilAfter(const Context& ctx, ConnClientShell& shell,
                            std::chrono::nanoseconds timeout, bool match_start,
                            const std::vector<std::string>& delimiters, std::string_view pager_line,
                            OutputPass* pass = nullptr);

// Expect with the lines that need not be kept handed to pass as they are read (the pages before
// the last among them).
ExpectResult ExpectPieces(const Context& ctx, ConnClientShell& shell,
                          std::chrono::nanoseconds timeout, bool match_start,
                          const std::vector<std::string>& delimiters, OutputPass* pass);

// Appends text to out, keeping out within max bytes; the bytes that do not fit are counted in
// dropped.
void AppendCapped(std::string& out, std::string_view text, std::size_t max, std::size_t& dropped);

// Logs the warning for bytes a read had to drop.
void WarnDropped(const Context& ctx, std::size_t dropped, std::size_t max);

}  // namespace collector::client::connclientshell::detail

namespace collector::client::connclientshell::detail {

// The elevation step of a command: sudo on server shells, the enable mode on network devices.
struct Elevation {
  Context ctx;         // to go on with: it holds the "isenabled" and "enablemode" cells
  bool ended = false;  // the command ends here, with timedout and err
  bool timedout = false;
  ErrMsg err;
  std::string output;           // what was read so far
  std::string prompt;           // the prompt from now on
  bool send = true;             // the command line must still be sent
  bool drop_last_line = false;  // the content's last line is the prompt that came back
};

// ctx is the command's context, sctx the same with the shell's secrets (for logging and reads).
// With pass, the command's output read here goes there instead of into output.
Elevation Elevate(const Context& ctx, const Context& sctx, ConnClientShell& shell,
                  const ExecuteCommandOptions& options, const std::string& command_line,
                  std::chrono::nanoseconds timeout, const std::string& prompt,
                  OutputPass* pass = nullptr);

}  // namespace collector::client::connclientshell::detail
