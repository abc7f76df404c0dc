// The contract every connection client keeps: one open connection to one device that runs a
// command line, and the per-call options with the rules that merge a list of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/messagetypes/class/class.h"
#include "internal/messagetypes/configservice/monitorconfig/monitorconfig.h"
#include "internal/messagetypes/device/device.h"
#include "internal/tolmapi/context.h"
#include "library/encryption/encryption.h"
#include "library/errors/errors.h"
#include "library/record/record.h"

namespace collector::client::connclient {

using internal::tolmapi::Context;
using library::errors::ErrMsg;
using DeviceConfig = internal::messagetypes::device::DeviceConfig;
using MonitorConfigVars = internal::messagetypes::configservice::monitorconfig::MonitorConfigVars;

inline constexpr std::chrono::seconds kDefaultCommandTimeout{120};

// Connection types.
inline constexpr std::string_view kConnTypeShell = "shell";
inline constexpr std::string_view kConnTypeCommand = "command";
inline constexpr std::string_view kConnTypeCommandMulti = "commandmulti";
inline constexpr std::string_view kConnTypeLocal = "local";

// The per-call options; the record also travels inside classifier commands.
using ExecuteCommandOption = internal::messagetypes::class_::ExecuteCommandOption;

// A list of options, read only through the merge getters: each walks from the first option to
// the last.
class ExecuteCommandOptions {
 public:
  ExecuteCommandOptions() = default;
  ExecuteCommandOptions(std::vector<ExecuteCommandOption> options)  // NOLINT: implicit
      : options_(std::move(options)) {}
  ExecuteCommandOptions(std::initializer_list<ExecuteCommandOption> options)
      : options_(options) {}

  const std::vector<ExecuteCommandOption>& list() const { return options_; }

  // The first positive limit; 120 s when none is.
  std::chrono::nanoseconds GetTimeout() const;
  bool GetSkipGetPrompt() const;
  bool GetNextSkipGetPrompt() const;
  bool GetSudo() const;
  bool GetHostExec() const;
  bool GetIgnorePrivilegeType() const;
  std::string GetPrivilegeCommand() const;
  std::string GetPasswordPrompt() const;
  std::string GetPrefixPath() const;
  // The variables of the first option whose configuration, environment or process map has an
  // entry; empty variables when none has.
  MonitorConfigVars GetVars() const;
  // The first non-empty parameter map; null when none.
  const std::map<std::string, std::string>* GetParams() const;
  bool GetIgnoreExitMissingError() const;
  bool GetNoShellWrapper() const;
  bool GetTestCommandMulti() const;
  std::string GetStdinContent() const;

 private:
  std::vector<ExecuteCommandOption> options_;
};

// What one command run gives back.
struct ExecuteCommandResult {
  Context ctx;               // the context to go on with (it may list decrypted secrets)
  std::string content;       // the command's output, markers and echoes removed
  std::string commandLine;   // the line as sent, after substitution and wrapping
  bool timedout = false;
  int64_t exitCode = 0;
  bool usedPrivileged = false;
  ErrMsg err;
};

// One open connection to one device.
class ConnClient {
 public:
  virtual ~ConnClient() = default;
  virtual ErrMsg Close(const Context& ctx, bool wait_for_close) = 0;
  virtual ExecuteCommandResult ExecuteCommand(const Context& ctx, const std::string& command_line,
                                              const ExecuteCommandOptions& options) = 0;
  virtual std::string GetConnProtocolType() const = 0;
  virtual std::string GetConnType() const = 0;
  virtual std::shared_ptr<DeviceConfig> GetDevice() const = 0;
  virtual std::string GetHost() const = 0;
  virtual std::string GetHostPort() const = 0;
  virtual library::encryption::EncryptedString GetPassword() const = 0;
  virtual int64_t GetPort() const = 0;
  virtual library::encryption::EncryptedString GetPrivileged() const = 0;
  virtual std::string GetUsername() const = 0;
  virtual bool IsClosed() const = 0;
  virtual bool IsNil() const { return false; }
  virtual void SetConnType(const std::string& conn_type) = 0;
};

}  // namespace collector::client::connclient
