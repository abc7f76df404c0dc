// Privilege elevation of a shell command: sudo's password on server shells, the enable mode on
// network devices.

#include "collector/client/connclientshell/connclientshell.h"
#include "collector/client/connclientshell/internal.h"
#include "collector/executor/commandcontent/commandcontent.h"
#include "collector/log/log.h"
#include "internal/messagetypes/device/device.h"
#include "internal/tolmapi/tolmapi.h"
#include "library/stringconv/stringconv.h"

namespace collector::client::connclientshell::detail {
namespace {

namespace log = collector::log;
namespace api = internal::tolmapi;
using collector::executor::commandcontent::GenerateLogOutput;
using collector::executor::commandcontent::kStartMarker;
// The prompt the wrapped command line gives sudo.
constexpr std::string_view kPasswordMarker = collector::executor::commandcontent::kSudoPrompt;
constexpr std::string_view kInterrupt = "\x03";
constexpr std::string_view kDefaultPrivilegeCommand = "enable";
constexpr std::string_view kDefaultPasswordPrompt = "ssword:";

bool EndsWithTrimmed(std::string_view text, std::string_view suffix) {
  return library::stringconv::TrimSpace(text).ends_with(suffix);
}

// The end of the command, timed out: no error and no content.
Elevation EndTimedOut(Elevation e) {
  e.ended = true;
  e.timedout = true;
  e.err = nullptr;
  e.output.clear();
  return e;
}

Elevation EndWithError(Elevation e, ErrMsg err) {
  e.ended = true;
  e.err = std::move(err);
  e.output.clear();
  return e;
}

Elevation ServerSudo(Elevation e, const Context& sctx, ConnClientShell& shell,
                     const std::string& command_line, std::chrono::nanoseconds timeout,
                     const std::string& password, const Timing& timing, OutputPass* pass) {
  log::Debugf(sctx, "privileged server - section\n");
  const std::string& prompt = e.prompt;
  auto sent = shell.Sendln(sctx, command_line, timing.privilege_wait, false,
                           {std::string(kPasswordMarker), std::string(kStartMarker), prompt});
  if (sent.timedout) {
    log::Warnf(sctx, "timeout sending privileged command: %v", command_line);
    return EndTimedOut(std::move(e));
  }
  if (sent.err) {
    log::Warnf(sctx, "command error: %v\ncommand: %v\n", sent.err, command_line);
    return EndWithError(std::move(e), sent.err);
  }
  if (EndsWithTrimmed(sent.output, prompt)) {
    log::Warnf(sctx, "unexpected response running privileged command");
    if (pass != nullptr) {
      pass->Write(sent.output);
    } else {
      e.output = std::move(sent.output);
    }
  } else {
    const bool asked = std::string_view(sent.output).ends_with(kPasswordMarker);
    if (asked) {
      auto pw = shell.Sendln(sctx, password, std::chrono::nanoseconds::zero(), false, {});
      if (pw.err) {
        log::Warnf(sctx, "command error sending privileged password: %v\ncommand: %v\n", pw.err,
                   command_line);
      }
    }
    if (pass != nullptr) {
      pass->BeginRead(prompt.size() + 1);
      if (!asked) pass->Write("\n");
    }
    auto rest = ReadUntilAfter(sctx, shell, timeout, true, {prompt, std::string(kPasswordMarker)},
                               "", pass);
    if (rest.err) {
      log::Warnf(sctx, "command error: %v\ncommand: %v\n", rest.err, command_line);
      e.err = rest.err;
    }
    if (rest.timedout) log::Warnf(sctx, "ReadUntil promptTimedout");
    if (pass != nullptr) {
      pass->Write(rest.output);
    } else {
      e.output = asked ? std::move(rest.output) : "\n" + rest.output;
    }
    const bool refused =
        pass != nullptr ? pass->refused() : e.output.find(kSudoRefused) != std::string::npos;
    if (asked && refused) {
      std::size_t dropped = 0;
      for (int i = 0; i < 5; ++i) {
        auto again =
            shell.Sendln(sctx, std::string(kInterrupt), timing.recover_wait, false, {prompt});
        if (again.err) {
          log::Warnf(sctx, "error recovering prompt: %v\n", again.err);
          break;
        }
        if (pass != nullptr) {
          pass->Write(again.output);
        } else {
          AppendCapped(e.output, again.output, timing.max_output, dropped);
        }
        if (EndsWithTrimmed(again.output, prompt)) {
          e.drop_last_line = true;
          break;
        }
      }
      WarnDropped(sctx, dropped, timing.max_output);
    }
  }
  if (log::IsDebug(sctx)) {
    log::Debug(sctx, pass != nullptr ? pass->excerpt().Text("raw output")
                                     : GenerateLogOutput("raw output", e.output));
  }
  e.send = false;
  return e;
}

Elevation NetworkEnable(Elevation e, const Context& sctx, ConnClientShell& shell,
                        const ExecuteCommandOptions& options, const std::string& command_line,
                        const std::string& password, const Timing& timing) {
  log::Debugf(sctx, "privileged network - section\n");
  const auto device = shell.GetDevice();
  std::string privilege_command = options.GetPrivilegeCommand();
  if (privilege_command.empty() && device) privilege_command = device->PrivilegeCommand;
  if (privilege_command.empty()) privilege_command = kDefaultPrivilegeCommand;
  e.send = command_line != privilege_command;

  if (api::GetIsEnabled(e.ctx)) {
    log::Debugf(sctx, "already enabled");
    return e;
  }
  log::Debugf(sctx, "not enabled");
  const std::string type = device ? device->PrivilegeType : "";
  bool raise = false;
  if (type == "sudo" || type.empty()) {
    raise = true;
  } else if (type == "user") {
    if (!options.GetIgnorePrivilegeType()) {
      return EndWithError(std::move(e), log::Errorf(sctx,
                                                    "privileged command not permitted for "
                                                    "this access credential"));
    }
    raise = true;
  }

  if (raise) {
    std::string question = options.GetPasswordPrompt();
    if (question.empty()) question = kDefaultPasswordPrompt;
    std::vector<std::string> awaited = {question, e.prompt};
    std::string privileged_prompt;
    if (!e.prompt.empty() && e.prompt.back() == '>') {
      privileged_prompt = e.prompt.substr(0, e.prompt.size() - 1) + "#";
      awaited.push_back(privileged_prompt);
      log::Debugf(sctx, "adding privPrompt:%v", privileged_prompt);
    }
    log::Debugf(sctx, "sending privilege command:%v", privilege_command);
    auto sent = shell.Sendln(sctx, privilege_command, timing.privilege_wait, false, awaited);
    if (sent.timedout) {
      log::Warnf(sctx, "promptTimedout sending privilege command:%v", privilege_command);
      return EndTimedOut(std::move(e));
    }
    if (sent.err) {
      log::Warnf(sctx, "error sending privilege command:%v - error:%v", privilege_command,
                 sent.err);
      return EndWithError(std::move(e), sent.err);
    }
    log::Debugf(sctx, "privilege command output:'%+v'\n", sent.output);

    if (EndsWithTrimmed(sent.output, e.prompt)) {
      log::Debugf(sctx, "got prompt - already enabled?");
      e.ctx = api::UpdateEnableMode(e.ctx, "autoenabled");
    } else if (!privileged_prompt.empty() && EndsWithTrimmed(sent.output, privileged_prompt)) {
      log::Debugf(sctx, "got privileged prompt - no password required");
      e.ctx = api::UpdateEnableMode(e.ctx, "nopassword");
      shell.SetCurrentPrompt(privileged_prompt);
      e.prompt = privileged_prompt;
    } else {
      log::Debugf(sctx, "got privileged prompt - password required");
      e.ctx = api::UpdateEnableMode(e.ctx, "password");
      std::vector<std::string> expect = {e.prompt, question};
      expect.insert(expect.end(), DevicePrompts().begin(), DevicePrompts().end());
      log::Debugf(sctx, "sending password - expecting prompts:%v\n", expect);
      auto answer = shell.Sendln(sctx, password, timing.privilege_wait, false, expect);
      if (answer.err) {
        log::Warnf(sctx, "command error sending privileged: %v\ncommand: %v\n", answer.err,
                   privilege_command);
      }
      log::Debugf(sctx, "password response output:%v\n", answer.output);
      // The question asked again: the password was refused. Blanks after the question (most
      // devices print "Password: ") do not hide it.
      std::string_view asked = answer.output;
      while (!asked.empty() &&
             library::stringconv::IsSpace(static_cast<unsigned char>(asked.back())))
        asked.remove_suffix(1);
      if (asked.ends_with(question)) {
        for (int attempt = 1; attempt <= 5; ++attempt) {
          auto again = shell.Sendln(sctx, "\n", timing.recover_wait, false, {question, e.prompt});
          log::Debugf(sctx, "recover prompt - attempt:%v, output:%v\n", attempt, again.output);
          if (again.err) {
            log::Warnf(sctx, "error recovering prompt: %v\n", again.err);
            return EndTimedOut(std::move(e));
          }
          if (EndsWithTrimmed(again.output, e.prompt)) break;
        }
        log::Warnf(sctx, "Invalid privilege password");
        return EndTimedOut(std::move(e));
      }
      if (!options.GetSkipGetPrompt()) {
        shell.SetCurrentPrompt("");
        if (e.send) {
          auto found = shell.GetPrompt(sctx);
          if (found.err) {
            return EndWithError(std::move(e), log::Errorf(sctx, "%v", found.err));
          }
          e.prompt = found.prompt;
        }
      }
    }
  }
  e.ctx = api::UpdateIsEnabled(e.ctx, true);
  e.output.clear();
  return e;
}

}  // namespace

Elevation Elevate(const Context& ctx, const Context& sctx, ConnClientShell& shell,
                  const ExecuteCommandOptions& options, const std::string& command_line,
                  std::chrono::nanoseconds timeout, const std::string& prompt, OutputPass* pass) {
  Elevation e;
  e.ctx = ctx;
  e.prompt = prompt;
  const auto device = shell.GetDevice();
  const std::string device_type = device ? device->DeviceType : "";
  log::Debugf(sctx, "client.GetDeviceType():%+v\n", device_type);
  std::string password = Clear(shell.GetPrivileged());
  if (password.empty()) password = "\n";
  const Timing timing = GetTiming();
  if (device_type == internal::messagetypes::device::kDeviceTypeServerOS) {
    return ServerSudo(std::move(e), sctx, shell, command_line, timeout, password, timing, pass);
  }
  return NetworkEnable(std::move(e), sctx, shell, options, command_line, password, timing);
}

}  // namespace collector::client::connclientshell::detail
