#include "agent/discovery/windows/command.h"

#include <utility>

#include "collector/discovery/commandcheck/commandcheck.h"
#include "library/errors/errors.h"

namespace agent::discovery::windows {

namespace {

using collector::client::connclient::ExecuteCommandOption;
using collector::client::connclient::ExecuteCommandOptions;
using collector::client::connclient::ExecuteCommandResult;

}  // namespace

void GetCommandValidation(const Context& ctx,
                          std::shared_ptr<collector::client::connclient::ConnClient> conn,
                          ResultQueue results, const std::string&,
                          const MsgCommandValidation& msg) {
  ExecuteCommandOptions options;
  if (conn) {
    auto dev = conn->GetDevice();
    if (dev && dev->PrivilegeType == "sudo") {
      ExecuteCommandOption sudo;
      sudo.Sudo = true;
      options = ExecuteCommandOptions{sudo};
    }
  }
  Context c = ctx;
  auto result = collector::discovery::commandcheck::CheckCommands(
      c, msg, [&](const Context& at, const std::string& line) -> ExecuteCommandResult {
        if (!conn)
          return {
              at, {}, line, false, 0, false, library::errors::Error("no connection to the host")};
        return conn->ExecuteCommand(at, line, options);
      });
  (void)results.Send(std::move(result));  // a queue closed meanwhile drops it
}

}  // namespace agent::discovery::windows
