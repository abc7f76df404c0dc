#include "agent/discovery/windows/command.h"

#include <map>
#include <utility>

#include "collector/log/log.h"
#include "internal/messagetypes/changeservice/validation.h"
#include "internal/tolmvariables/variable/collector/collector.h"
#include "library/errors/errors.h"

namespace agent::discovery::windows {

namespace {

namespace log = collector::log;
namespace changeservice = internal::messagetypes::changeservice;
using collector::client::connclient::ExecuteCommandOption;
using collector::client::connclient::ExecuteCommandOptions;
using internal::tolmvariables::variable::collector::ReplaceVars;

}  // namespace

void GetCommandValidation(const Context& ctx,
                          std::shared_ptr<collector::client::connclient::ConnClient> conn,
                          ResultQueue results, const std::string&,
                          const MsgCommandValidation& msg) {
  auto result = std::make_shared<changeservice::CommandValidationResult>();
  result->ReqRegs = msg.ReqRegs;
  const auto& vars = msg.MsgDeviceValidationOptions.Vars;
  const auto* device = msg.ValidationDevice.Device.get();
  // Output by command line as it is run: each line runs once, and two lines that read alike
  // only before substitution are two commands.
  std::map<std::string, std::string> outputs;
  Context c = ctx;
  for (const auto& req : msg.ReqCommands) {
    for (const auto& cmd : req.Commands) {
      auto sub = ReplaceVars(c, cmd.CommandLine, &vars, device, req.ServiceName, req.ServiceOwner,
                             nullptr);
      c = sub.ctx;
      const std::string& line = sub.text;
      log::Debugf(c, "Executing for commandline:%s\n", line);

      const std::string* output = nullptr;
      if (auto it = outputs.find(line); it != outputs.end()) {
        output = &it->second;
      } else {
        ErrMsg err;
        std::string content;
        if (!conn) {
          err = library::errors::Error("no connection to the host");
        } else {
          ExecuteCommandOptions options;
          auto dev = conn->GetDevice();
          if (dev && dev->PrivilegeType == "sudo") {
            ExecuteCommandOption sudo;
            sudo.Sudo = true;
            options = ExecuteCommandOptions{sudo};
          }
          auto run = conn->ExecuteCommand(c, line, options);
          c = run.ctx;
          err = run.err;
          content = std::move(run.content);
        }
        if (err) {
          auto w = log::Warnf(c, "Error executing commands - err: %v", err);
          result->Err = w->Error();
          result->ReqCommandResults.push_back({req.ServiceID, false});
          continue;
        }
        log::Debugf(c, "command validation output:\n%s", content);
        if (content.empty()) log::Debugf(c, "no output for commandline:\n%s", line);
        output = &(outputs[line] = std::move(content));
      }

      auto [valid, err] = changeservice::IsCommandValid(cmd, *output);
      if (err) {
        auto w = log::Warnf(c, "Error executing commands - err: %v", err);
        result->Err = w->Error();
        result->ReqCommandResults.push_back({req.ServiceID, false});
        continue;
      }
      result->ReqCommandResults.push_back({req.ServiceID, valid});
    }
  }
  (void)results.Send(std::move(result));  // a queue closed meanwhile drops it
}

}  // namespace agent::discovery::windows
