// The required command and file checks of a remote device.
#include "collector/discovery/checks.h"

#include <map>
#include <utility>

#include "collector/client/connclient/connclient.h"
#include "collector/discovery/commandcheck/commandcheck.h"
#include "collector/executor/commandline/commandline.h"
#include "collector/log/log.h"
#include "internal/messagetypes/changeservice/validation.h"
#include "internal/tolmapi/tolmapi.h"
#include "internal/tolmvariables/variable/collector/collector.h"

namespace collector::discovery {

namespace {

namespace log = collector::log;
namespace api = internal::tolmapi;
namespace cc = collector::client::connclient;
namespace changeservice = internal::messagetypes::changeservice;
namespace dmsg = internal::messagetypes::dispatch::discovery;
using internal::tolmvariables::variable::collector::ReplaceVars;

constexpr std::string_view kMissingFiles = "Error missing files for executing ls";

// The context's client when it is open; else the warning, and null.
std::shared_ptr<cc::ConnClient> OpenClient(const Context& ctx) {
  auto client = api::GetConnClient(ctx);
  if (!client || client->IsClosed()) {
    (void)log::Warnf(ctx, "collection is closed - host:%v\n",
                     client ? client->GetHostPort() : std::string());
    return nullptr;
  }
  log::Debugf(ctx, "Established connection to %v\n", client->GetHostPort());
  return client;
}

// Elevated when the device runs its commands with sudo.
cc::ExecuteCommandOptions Elevation(const cc::ConnClient& client, const dmsg::ValidationDevice& v) {
  auto dev = client.GetDevice() ? client.GetDevice() : v.Device;
  cc::ExecuteCommandOption o;
  o.Sudo = dev && dev->PrivilegeType == "sudo";
  return {o};
}

// Runs the line unless the cache holds it; a failure is logged with the warning's format and
// its text returned in err_text.
const std::string* RunListing(Context& ctx, cc::ConnClient& client,
                              std::map<std::string, std::string>& cache, const std::string& line,
                              const cc::ExecuteCommandOptions& options, std::string_view warning,
                              std::string_view output_note, std::string& err_text) {
  if (auto it = cache.find(line); it != cache.end()) return &it->second;
  auto run = client.ExecuteCommand(ctx, line, options);
  ctx = run.ctx;
  if (run.err) {
    err_text = log::Warnf(ctx, warning, run.err)->Error();
    return nullptr;
  }
  log::Debugf(ctx, output_note, run.content);
  if (run.content.empty()) log::Debugf(ctx, "no output for commandline:\n%s", line);
  return &(cache[line] = std::move(run.content));
}

}  // namespace

LsCommandResult LsCommandLine(const std::string& path,
                              library::stringconv::ShellPathOptions options) {
  auto word = library::stringconv::QuoteShellPath(path, options);
  if (word.err) return {"", std::move(word.err)};
  return {"ls -1adR " + word.text + " 2>/dev/null", nullptr};
}

void getCommandValidation(const Context& ctx, ValidationResultQueue completion, const std::string&,
                          const dmsg::MsgCommandValidation& msg) {
  auto client = OpenClient(ctx);
  if (!client) return;
  const auto options = Elevation(*client, msg.ValidationDevice);
  Context c = ctx;
  auto result =
      commandcheck::CheckCommands(c, msg, [&](const Context& at, const std::string& line) {
        return client->ExecuteCommand(at, line, options);
      });
  (void)completion.TrySend(std::move(result));  // a run that stopped waiting drops it
}

void getFileValidation(const Context& ctx, ValidationResultQueue completion, const std::string&,
                       const dmsg::MsgFileValidation& msg) {
  auto client = OpenClient(ctx);
  if (!client) return;
  auto result = std::make_shared<changeservice::FileValidationResult>();
  result->ReqCommands = msg.ReqCommands;
  result->ReqRegs = msg.ReqRegs;
  const auto& vars = msg.MsgDeviceValidationOptions.Vars;
  const auto* device = msg.ValidationDevice.Device.get();
  const auto options = Elevation(*client, msg.ValidationDevice);
  const auto shell_device = client->GetDevice() ? client->GetDevice() : msg.ValidationDevice.Device;
  const library::stringconv::ShellPathOptions shell{
      .Braces = shell_device && collector::executor::commandline::ShellExpandsBraces(
                                    *shell_device, client->GetConnType())};
  std::map<std::string, std::string> cache;  // by the ls line
  Context c = ctx;
  for (const auto& req : msg.ReqFiles) {
    for (const auto& file : req.Files) {
      auto sub =
          ReplaceVars(c, file.Path, &vars, device, req.ServiceName, req.ServiceOwner, nullptr);
      c = sub.ctx;
      if (sub.text.empty()) {
        result->Err = log::Warn(c, std::string(kMissingFiles))->Error();
        result->ReqFileResults.push_back({req.ServiceID, false});
        continue;
      }
      auto ls = LsCommandLine(sub.text, shell);
      if (ls.err) {
        result->Err = log::Warn(c, ls.err)->Error();
        result->ReqFileResults.push_back({req.ServiceID, false});
        continue;
      }
      log::Debugf(c, "Executing command:\n%s\n", ls.line);
      const std::string* output =
          RunListing(c, *client, cache, ls.line, options, "Error executing ls for files - err: %v",
                     "file exists output:\n%s", result->Err);
      result->ReqFileResults.push_back(
          {req.ServiceID, output != nullptr && changeservice::IsFileValid(*output)});
    }
  }
  (void)completion.TrySend(std::move(result));  // a run that stopped waiting drops it
}

}  // namespace collector::discovery
