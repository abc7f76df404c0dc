// The workers of command and file validations on a device reached over SSH or telnet.
//
// getCommandValidation runs each required command (variables substituted) and tests its output
// against the expected pattern; getFileValidation lists each required path with `ls` and tests
// whether the listing shows the file. Each sends one result on the completion queue; with a
// closed connection they send nothing. Each line runs once per run, keyed as it is run (the
// command after substitution, the `ls` line); failed runs are not cached.
//
// A path reaches the device's shell as one word whose expansions only name files (patterns, a
// leading "~", "$NAME", braces where the shell has them; library::stringconv::QuoteShellPath),
// so a path that device values or variables made can never run a command. A path holding a
// line break or another control character is refused.
#pragma once

#include <string>

#include "collector/discovery/classify.h"
#include "internal/messagetypes/dispatch/discovery/discovery.h"
#include "internal/tolmapi/context.h"
#include "library/errors/errors.h"
#include "library/stringconv/shellpath.h"

namespace collector::discovery {

void getCommandValidation(
    const Context& ctx, ValidationResultQueue completion, const std::string& protocol,
    const internal::messagetypes::dispatch::discovery::MsgCommandValidation& msg);
void getFileValidation(const Context& ctx, ValidationResultQueue completion,
                       const std::string& protocol,
                       const internal::messagetypes::dispatch::discovery::MsgFileValidation& msg);

struct [[nodiscard]] LsCommandResult {
  std::string line;  // "ls -1adR <quoted path> 2>/dev/null"
  library::errors::ErrMsg err;
};
// The listing command of a path quoted by QuoteShellPath with the options of the device's
// shell; an error for a path holding a control character (a line break among them).
LsCommandResult LsCommandLine(const std::string& path,
                              library::stringconv::ShellPathOptions options = {});

}  // namespace collector::discovery
