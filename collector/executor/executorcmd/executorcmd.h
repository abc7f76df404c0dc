// Running command sequences on a device connection: the shell reconnection that the sequences,
// automations and device discovery use after a command timed out on an interactive shell.
#pragma once

#include "internal/tolmapi/context.h"
#include "library/errors/errors.h"

namespace collector::executor::executorcmd {

using internal::tolmapi::Context;
using library::errors::ErrMsg;

struct [[nodiscard]] ShellReconnectResult {
  Context ctx;
  ErrMsg err;
};

// Opens the context's shell connection again (SSH or telnet) and returns the context that
// holds the new client. A client of another connection type is left as it is, with a warning;
// a shell of another protocol is the error "Invalid conn protocol type:<protocol>".
ShellReconnectResult ShellReconnect(const Context& ctx);

}  // namespace collector::executor::executorcmd
