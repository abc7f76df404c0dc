// Turns a configured command line into the text a client sends: variables substituted, the
// search path prefixed, routed into the device's container, elevated with sudo, bracketed by
// the output markers and wrapped in an explicit shell invocation, in that order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "collector/client/connclient/connclient.h"
#include "internal/tolmapi/context.h"
#include "library/errors/errors.h"

namespace collector::executor::commandline {

using collector::client::connclient::ConnClient;
using collector::client::connclient::DeviceConfig;
using collector::client::connclient::ExecuteCommandOptions;
using internal::tolmapi::Context;
using library::errors::ErrMsg;

// The marker commands and the sudo prompt. In the command line each marker word carries two
// backslashes where the printed marker has one.
inline constexpr std::string_view kStartCommand = "echo tolm\\\\_start;\n";
inline constexpr std::string_view kStartCommandStderr = "echo tolm\\\\_start >&2;\n";
inline constexpr std::string_view kEndCommand = ";\necho tolm\\\\_end\\\\_$?\\\\_";

struct [[nodiscard]] PrefixResult {
  Context ctx;  // after variable substitution: it lists the decrypted secrets
  std::string command_line;
  std::vector<std::string> env;
  bool sudo = false;
  ErrMsg err;
};

PrefixResult PrefixCommandLine(const Context& ctx, const ConnClient& client,
                               const std::string& command_line,
                               const ExecuteCommandOptions& options);

struct PathResult {
  std::string command_line;
  std::vector<std::string> env;
};
PathResult PrefixPathCommandLine(const DeviceConfig& device, const std::string& command_line,
                                 const std::string& path_prefix);

struct [[nodiscard]] WrapResult {
  std::string command_line;
  bool sudo = false;
  ErrMsg err;
};
WrapResult PrefixSudoCommandLine(const std::string& command_line, std::string_view device_type,
                                 std::string_view conn_type, bool no_bash,
                                 const ExecuteCommandOptions& options);
WrapResult PrefixContainerCommandLine(const ConnClient& client, const std::string& command_line,
                                      const ExecuteCommandOptions& options);

std::string EscapeSingleQuotes(std::string_view command_line);

// Whether the shell that runs a line sent to the device on a connection of this type expands
// braces ({a,b}): bash does, and the lines of a "serveros" device reached remotely are wrapped
// into bash unless the device has NoBash; every other line runs in a shell not known to.
bool ShellExpandsBraces(const DeviceConfig& device, std::string_view conn_type);
std::string GetSudoPrefix(std::string_view conn_type);

}  // namespace collector::executor::commandline
