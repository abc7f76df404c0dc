#include "collector/client/connclient/connclient.h"

#include "collector/client/connclient/failures.h"

namespace collector::client::connclient {
namespace {

template <class F>
bool Any(const std::vector<ExecuteCommandOption>& options, F flag) {
  for (const auto& o : options) {
    if (o.*flag) return true;
  }
  return false;
}

template <class F>
std::string FirstText(const std::vector<ExecuteCommandOption>& options, F field) {
  for (const auto& o : options) {
    if (!(o.*field).empty()) return o.*field;
  }
  return {};
}

}  // namespace

const ErrMsg& ErrExitMissing() {
  static const ErrMsg e = library::errors::Sentinel("ExitMissingError");
  return e;
}
const ErrMsg& ErrSSHConfig() {
  static const ErrMsg e = library::errors::Sentinel("failed to get ssh configuration");
  return e;
}
const ErrMsg& ErrSSHHandshake() {
  static const ErrMsg e = library::errors::Sentinel("ssh: handshake failed");
  return e;
}
const ErrMsg& ErrLoginRefused() {
  static const ErrMsg e = library::errors::Sentinel("invalid username or password");
  return e;
}
const ErrMsg& ErrDialFailed() {
  static const ErrMsg e = library::errors::Sentinel("failed to retry dial connection");
  return e;
}
const ErrMsg& ErrNoLoginPrompt() {
  static const ErrMsg e = library::errors::Sentinel("no login prompt");
  return e;
}
const ErrMsg& ErrUnknownLoginPrompt() {
  static const ErrMsg e = library::errors::Sentinel("unknown login/password prompt");
  return e;
}

std::chrono::nanoseconds ExecuteCommandOptions::GetTimeout() const {
  for (const auto& o : options_) {
    if (o.Timeout.count() > 0) return o.Timeout;
  }
  return kDefaultCommandTimeout;
}

bool ExecuteCommandOptions::GetSkipGetPrompt() const {
  return Any(options_, &ExecuteCommandOption::SkipGetPrompt);
}
bool ExecuteCommandOptions::GetNextSkipGetPrompt() const {
  return Any(options_, &ExecuteCommandOption::NextSkipGetPrompt);
}
bool ExecuteCommandOptions::GetSudo() const { return Any(options_, &ExecuteCommandOption::Sudo); }
bool ExecuteCommandOptions::GetHostExec() const {
  return Any(options_, &ExecuteCommandOption::HostExec);
}
bool ExecuteCommandOptions::GetIgnorePrivilegeType() const {
  return Any(options_, &ExecuteCommandOption::IgnorePrivilegeType);
}
bool ExecuteCommandOptions::GetIgnoreExitMissingError() const {
  return Any(options_, &ExecuteCommandOption::IgnoreExitMissingError);
}
bool ExecuteCommandOptions::GetNoShellWrapper() const {
  return Any(options_, &ExecuteCommandOption::NoShellWrapper);
}
bool ExecuteCommandOptions::GetTestCommandMulti() const {
  return Any(options_, &ExecuteCommandOption::TestCommandMulti);
}
std::string ExecuteCommandOptions::GetPrivilegeCommand() const {
  return FirstText(options_, &ExecuteCommandOption::PrivilegeCmd);
}
std::string ExecuteCommandOptions::GetPasswordPrompt() const {
  return FirstText(options_, &ExecuteCommandOption::PasswordPrompt);
}
std::string ExecuteCommandOptions::GetPrefixPath() const {
  return FirstText(options_, &ExecuteCommandOption::PrefixPath);
}
std::string ExecuteCommandOptions::GetStdinContent() const {
  return FirstText(options_, &ExecuteCommandOption::StdinContent);
}

MonitorConfigVars ExecuteCommandOptions::GetVars() const {
  for (const auto& o : options_) {
    if (o.Vars && o.Vars->HasVars()) return *o.Vars;
  }
  return {};
}

const std::map<std::string, std::string>* ExecuteCommandOptions::GetParams() const {
  for (const auto& o : options_) {
    if (!o.Params.empty()) return &o.Params;
  }
  return nullptr;
}

}  // namespace collector::client::connclient
