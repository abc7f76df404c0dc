// The check of a validation's required commands, shared by the device reached over SSH or
// telnet and the agent's own host: only how a line is run differs between them.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "collector/client/connclient/connclient.h"
#include "internal/messagetypes/changeservice/validation.h"
#include "internal/messagetypes/dispatch/discovery/discovery.h"
#include "internal/tolmapi/context.h"

namespace collector::discovery::commandcheck {

using internal::tolmapi::Context;

// Runs one command line (variables already substituted) on the device.
using RunLine = std::function<client::connclient::ExecuteCommandResult(const Context& ctx,
                                                                       const std::string& line)>;

// The result of the request: its required registry values, and for each required command, in
// order, whether its output satisfies its signature. Variables are substituted per requirement
// (its service name and owner), and each substituted line runs once: two lines that read alike
// only before substitution are two commands. An empty line, a failed run (not remembered, so
// run again when asked again) or a pattern that does not compile makes its element invalid and
// sets Err (the last one wins). ctx is the context to go on with.
std::shared_ptr<internal::messagetypes::changeservice::CommandValidationResult> CheckCommands(
    Context& ctx, const internal::messagetypes::dispatch::discovery::MsgCommandValidation& msg,
    const RunLine& run);

}  // namespace collector::discovery::commandcheck
