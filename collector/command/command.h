// Running one process on this host: standard input, combined output, a time limit with a kill
// of the whole process group, and the command's content and exit status cut out of its output.
// This is the only place where the program starts a process of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "collector/executor/commandcontent/contentstream.h"
#include "internal/tolmapi/context.h"
#include "library/encryption/encryption.h"
#include "library/errors/errors.h"
#include "library/record/record.h"
#include "platform/platform.h"

namespace collector::command {

using internal::tolmapi::Context;
using library::errors::ErrMsg;

struct CommandRequestOptions {
  std::string Dir;               // working directory; empty: ours
  std::vector<std::string> Env;  // the whole environment ("NAME=value"); empty: ours
  bool Sudo = false;             // write the privileged password to standard input
  library::encryption::EncryptedString Privileged;
  std::string StdinContent;             // a line written to standard input
  std::string Filename;                 // a file whose content is the output, read at the end
  std::chrono::nanoseconds Timeout{0};  // 0: 600 s
  bool NoTimeout = false;
  bool NoWait = false;
  bool NoOutput = false;
  RECORD_FIELDS(CommandRequestOptions, FIELD(Dir), FIELD(Env), FIELD(Sudo), FIELD(Privileged),
                FIELD(StdinContent), FIELD(Filename), FIELD(Timeout), FIELD(NoTimeout),
                FIELD(NoWait), FIELD(NoOutput));
};

struct CommandRequest {
  std::string Executable;
  std::vector<std::string> Arguments;
  CommandRequestOptions options;
  RECORD_FIELDS(CommandRequest, FIELD(Executable), FIELD(Arguments), EMBED(options));
};

struct CommandResult {
  int64_t ExitCode = 0;
  std::string Output;
  std::string FileContent;
  bool Timedout = false;
  RECORD_FIELDS(CommandResult, FIELD(ExitCode), FIELD(Output), FIELD(FileContent), FIELD(Timedout));
};

struct [[nodiscard]] ExecuteResult {
  CommandResult result;
  ErrMsg err;
};

inline constexpr std::chrono::seconds kDefaultTimeout{600};

// Runs one process. The error is set only when it cannot be started or the output file cannot
// be read; a non-zero status or a kill at the limit is no error.
ExecuteResult ExecuteOS(const Context& ctx, const CommandRequest& request);
// The same on host (its Execute and Start run the process).
ExecuteResult ExecuteOS(const Context& ctx, const CommandRequest& request, platform::HostIF& host);
// The same with the command's content handed to sink as the output is read, within the same
// bound, instead of held in the result (whose Output is then empty; an output file's content
// goes to sink whole). Every error, the exit code and the time-out are as above; after an error
// what sink was given is no content.
ExecuteResult ExecuteOS(const Context& ctx, const CommandRequest& request,
                        collector::executor::commandcontent::ContentSink& sink);
ExecuteResult ExecuteOS(const Context& ctx, const CommandRequest& request, platform::HostIF& host,
                        collector::executor::commandcontent::ContentSink* sink);

struct ExecArgs {
  std::string executable;
  std::vector<std::string> arguments;
};
// The host's command interpreter invocation for one command line.
ExecArgs InitBashExecArgs(const std::string& command_line, bool no_bash);

// The raw command-line text of a request: the executable, a blank and the arguments joined
// with blanks, unquoted.
std::string GetCommandLine(const CommandRequest& request);

}  // namespace collector::command
