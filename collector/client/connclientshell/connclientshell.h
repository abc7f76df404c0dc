// The interactive-shell engine: drives a device's command interpreter through a terminal, over
// any ConnClientShell (telnet, an SSH shell, a program on a pseudo-terminal), without knowing the
// transport underneath.
//
// What it needs of a shell is the ConnClientShell contract (connclient.h): the byte queue that the
// client's reader task fills, Send, Sendln (which hands back to Expect here), IsClosed, Close, the
// current-prompt pair, the device record and the credentials. One operation at a time per shell:
// the engine is the only reader of the shell's queue and keeps no state of its own besides the
// read-only tables below and the timing record.
//
//   if (auto err = ShellLogin(ctx, shell, banner, user, password)) return err;
//   auto [prompt, timedout, err] = GetPrompt(ctx, shell);
//   auto r = ExecuteCommand(ctx, shell, "show version", {});
//
// The raw transcript that the reads append to the context's "raw" cell, and every log line of the
// engine, have the shell's clear passwords and the context's secrets replaced by "********"; the
// outputs returned are the device's own text.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collector/client/connclient/connclient.h"
#include "collector/executor/commandcontent/contentstream.h"
#include "library/encryption/encryption.h"
#include "library/errors/errors.h"
#include "library/regexstring/regexstring.h"
#include "platform/process/output.h"

namespace collector::client::connclientshell {

using connclient::ConnClientShell;
using connclient::Context;
using connclient::ErrMsg;
using connclient::ExecuteCommandOptions;
using connclient::ExecuteCommandResult;
using connclient::ExpectResult;
using connclient::PromptResult;
using library::encryption::EncryptedString;

// ---- timing ----

// Every wait of the engine, and the bound on what one read keeps. Waits are measured on the
// process clock (library::clock::Default()).
struct Timing {
  std::chrono::nanoseconds login_wait = std::chrono::seconds(45);       // each login step
  std::chrono::nanoseconds prompt_wait = std::chrono::seconds(2);       // each prompt probe
  std::chrono::nanoseconds line_quiet = std::chrono::milliseconds(33);  // a partial line is
                                                                        // checked after this
  std::chrono::nanoseconds flush_quiet = std::chrono::seconds(1);       // a flushing read ends
  std::chrono::nanoseconds flush_limit = std::chrono::seconds(120);     // a flushing read's bound
  std::chrono::nanoseconds privilege_wait = std::chrono::seconds(10);   // elevation sends
  std::chrono::nanoseconds recover_wait = std::chrono::seconds(2);      // each recovery send
  std::chrono::nanoseconds extra_read_wait = std::chrono::seconds(10);  // reads after a command
  // The most bytes one read (and one command's output) keeps; the excess is dropped with a
  // warning, while the reading goes on looking for its delimiters. A command's content then
  // ends with the note that says so.
  std::size_t max_output = platform::process::kMaxOutput;
};

Timing GetTiming();
void SetTiming(const Timing& timing);
// Back to the defaults above.
void ResetTiming();

// ---- prompt tables ----

inline constexpr std::array<std::string_view, 5> kLoginPrompts = {
    "Login:", "login:", "name:", "Name :", "Name:"};
inline constexpr std::array<std::string_view, 4> kPasswordPrompts = {
    "ssword:", "ssword     :", "ssword  :", "SSWORD:"};
inline constexpr std::array<std::string_view, 4> kDevicePrompts = {"$", ">", "#", "]"};

// LoginPrompts, PasswordPrompts, DevicePrompts and CombinedPrompts (the login prompts followed by
// the password prompts) as delimiter lists.
const std::vector<std::string>& LoginPrompts();
const std::vector<std::string>& PasswordPrompts();
const std::vector<std::string>& DevicePrompts();
const std::vector<std::string>& CombinedPrompts();

// True when the text, with white space trimmed at both ends, ends with an entry of the table.
bool EndsWithPrompt(std::string_view text, const std::vector<std::string>& table);

// ---- login and prompt discovery ----

// The device hung up during the login ("connection error - ..."): a new connection may do.
const ErrMsg& ErrLoginConnection();
// No prompt was found ("failed to determine prompt ...").
const ErrMsg& ErrNoPrompt();

// Logs in through the device's login dialogue. initial is what the terminal showed so far (may be
// empty). The shell is closed when the credentials are refused or no prompt follows; the error
// says which step failed and carries what the device answered (the password masked); one that
// Is ErrLoginConnection when the connection closed under it.
[[nodiscard]] ErrMsg ShellLogin(const Context& ctx, ConnClientShell& shell,
                                std::string_view initial, const std::string& username,
                                const EncryptedString& password);

// Finds the device's prompt (up to ten probes with a bare line end) and records it as the
// shell's current prompt. On failure the current prompt is left as it was.
PromptResult GetPrompt(const Context& ctx, ConnClientShell& shell);

struct BaseAndPromptRegex {
  std::string base;    // the stable part of the prompt (the prompt itself without expression)
  std::string symbol;  // the mode part, when the expression has a "symbol" group
  std::optional<library::regexstring::Regexp> re;
  ErrMsg err;
};
// Splits the prompt with the prompt expression that applies to the context's device: its own
// PromptRegex, else that of the platform function of its OS platform, else that of the context's
// discovery platform function. The expression must end with "$" and hold a group named "base".
BaseAndPromptRegex GetBaseAndPromptRegex(const Context& ctx, const std::string& prompt);

// ---- reading ----

// Whether the last line holds a pager prompt, and the text that answers it.
std::pair<bool, std::string> IsPagerDelimiter(std::string_view last_line);
// The pager prompts answered by Expect and FlushingRead.
const std::vector<std::string>& PagerDelimiters();

// Drains what the device has pending until it has been quiet for a while, answering pager
// prompts on the way. Its only error is "connection closed".
struct FlushResult {
  std::string output;
  ErrMsg err;
};
FlushResult FlushingRead(const Context& ctx, ConnClientShell& shell);

// Reads line by line until a cleaned line matches one of the delimiters (anywhere in the line, or
// with match_start at the start of the trimmed line) or the time limit passes. Empty delimiters
// are ignored; with none left the read lasts the whole time limit. A time-out is reported by the
// flag, never as an error.
ExpectResult ReadUntil(const Context& ctx, ConnClientShell& shell, std::chrono::nanoseconds timeout,
                       bool match_start, const std::vector<std::string>& delimiters);

// ReadUntil with the pager prompts added and answered on shells of devices that page (every
// device type but "serveros"), so that paged output is read whole.
ExpectResult Expect(const Context& ctx, ConnClientShell& shell, std::chrono::nanoseconds timeout,
                    bool match_start, const std::vector<std::string>& delimiters);

// ---- commands ----

// Runs one command line at the shell's prompt: discovers the prompt, wraps the line, raises
// privileges when the wrapping asks for it, sends it, reads to the prompt (with up to four further
// reads after a time-out that brought output) and cuts the content and exit code out of what
// came back. Go on with the returned context: it carries the elevation state of the shell.
ExecuteCommandResult ExecuteCommand(const Context& ctx, ConnClientShell& shell,
                                    const std::string& command_line,
                                    const ExecuteCommandOptions& options);

// ExecuteCommand with the content handed to sink as the output is read, instead of held in the
// result (whose content is then empty). What a read holds is the end that its prompt checks and
// the pager answer look at; the content holds back its start until the echo of the command line
// is known, and its end from the blanks before its last line on. The sink is given what
// ExecuteCommand's content is, but for a command that did not come back to its prompt: there the
// echo is already cut off when more lines followed it. A prompt expression is matched against the
// end a read held, not the whole read.
ExecuteCommandResult ExecuteCommandPieces(const Context& ctx, ConnClientShell& shell,
                                          const std::string& command_line,
                                          const ExecuteCommandOptions& options,
                                          collector::executor::commandcontent::ContentSink& sink);

}  // namespace collector::client::connclientshell
