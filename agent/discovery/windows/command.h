// The command validation of the agent's own host: runs the commands that service definitions
// require, each command line once per validation, and tests their output.
#pragma once

#include <memory>
#include <string>

#include "collector/localhost/localhost.h"

namespace agent::discovery::windows {

using collector::localhost::Context;
using collector::localhost::ErrMsg;
using collector::localhost::MsgCommandValidation;
using collector::localhost::ResultQueue;

// Sends one CommandValidationResult on results: the request's required registry values, and
// for each required command, in order, whether its output satisfies its signature. Every
// failure makes its element invalid and sets Err (the last one wins). The protocol is not
// used.
void GetCommandValidation(const Context& ctx,
                          std::shared_ptr<collector::client::connclient::ConnClient> conn,
                          ResultQueue results, const std::string& protocol,
                          const MsgCommandValidation& msg);

}  // namespace agent::discovery::windows
