#include "collector/discovery/commandcheck/commandcheck.h"

#include <map>
#include <utility>

#include "collector/log/log.h"
#include "internal/tolmvariables/variable/collector/collector.h"

namespace collector::discovery::commandcheck {

namespace {

namespace log = collector::log;
namespace changeservice = internal::messagetypes::changeservice;
using internal::tolmvariables::variable::collector::ReplaceVars;

constexpr std::string_view kEmptyCommandLine = "Error executing empty commandline";
constexpr std::string_view kRunFailed = "Error executing commands - err: %v";

}  // namespace

std::shared_ptr<changeservice::CommandValidationResult> CheckCommands(
    Context& ctx, const internal::messagetypes::dispatch::discovery::MsgCommandValidation& msg,
    const RunLine& run) {
  auto result = std::make_shared<changeservice::CommandValidationResult>();
  result->ReqRegs = msg.ReqRegs;
  const auto& vars = msg.MsgDeviceValidationOptions.Vars;
  const auto* device = msg.ValidationDevice.Device.get();
  std::map<std::string, std::string> outputs;  // by the line as it is run
  for (const auto& req : msg.ReqCommands) {
    for (const auto& cmd : req.Commands) {
      auto sub = ReplaceVars(ctx, cmd.CommandLine, &vars, device, req.ServiceName, req.ServiceOwner,
                             nullptr);
      ctx = sub.ctx;
      const std::string& line = sub.text;
      log::Debugf(ctx, "Executing command:\n%s\n", line);
      auto invalid = [&](std::string err) {
        result->Err = std::move(err);
        result->ReqCommandResults.push_back({req.ServiceID, false});
      };
      if (line.empty()) {
        invalid(log::Warn(ctx, std::string(kEmptyCommandLine))->Error());
        continue;
      }
      auto it = outputs.find(line);
      if (it == outputs.end()) {
        auto r = run(ctx, line);
        ctx = r.ctx;
        if (r.err) {
          invalid(log::Warnf(ctx, kRunFailed, r.err)->Error());
          continue;
        }
        log::Debugf(ctx, "command validation output:\n%s", r.content);
        if (r.content.empty()) log::Debugf(ctx, "no output for commandline:\n%s", line);
        it = outputs.emplace(line, std::move(r.content)).first;
      }
      auto [valid, err] = changeservice::IsCommandValid(cmd, it->second);
      if (err) {
        invalid(log::Warnf(ctx, kRunFailed, err)->Error());
        continue;
      }
      result->ReqCommandResults.push_back({req.ServiceID, valid});
    }
  }
  return result;
}

}  // namespace collector::discovery::commandcheck
