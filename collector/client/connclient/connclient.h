// The contract every connection client keeps: one open connection to one device that runs a
// command line (ConnClient), the interactive-terminal form of it (ConnClientShell), and the
// per-call options with the rules that merge a list of them, the state every client carries
// (ConnClientStruct) and the accessors it gives every client (ConnClientBase).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "collector/log/log.h"
#include "internal/messagetypes/class/class.h"
#include "internal/messagetypes/configservice/monitorconfig/monitorconfig.h"
#include "internal/messagetypes/device/device.h"
#include "internal/tolmapi/context.h"
#include "internal/tolmapi/tolmapi.h"
#include "library/chans/channel.h"
#include "library/encryption/encryption.h"
#include "library/errors/errors.h"
#include "library/format/format.h"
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

// Protocol types.
inline constexpr std::string_view kProtocolTypeSSH = "ssh";
inline constexpr std::string_view kProtocolTypeTelnet = "telnet";
inline constexpr std::string_view kProtocolTypeLocal = "local";

// The per-call options; the record also travels inside classifier commands.
using ExecuteCommandOption = internal::messagetypes::class_::ExecuteCommandOption;

// A list of options, read only through the merge getters: each walks from the first option to
// the last.
class ExecuteCommandOptions {
 public:
  ExecuteCommandOptions() = default;
  ExecuteCommandOptions(std::vector<ExecuteCommandOption> options)  // NOLINT: implicit
      : options_(std::move(options)) {}
  ExecuteCommandOptions(std::initializer_list<ExecuteCommandOption> options) : options_(options) {}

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
struct [[nodiscard]] ExecuteCommandResult {
  Context ctx;              // the context to go on with (it may list decrypted secrets)
  std::string content;      // the command's output, markers and echoes removed
  std::string commandLine;  // the line as sent, after substitution and wrapping
  bool timedout = false;
  int64_t exitCode = 0;
  bool usedPrivileged = false;
  ErrMsg err;
};

// One open connection to one device.
class ConnClient {
 public:
  virtual ~ConnClient() = default;
  [[nodiscard]] virtual ErrMsg Close(const Context& ctx, bool wait_for_close) = 0;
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

// The queue of terminal output of an interactive client: single bytes in the order the device
// sent them. Its capacity is kReadChanCapacity.
using ReadChan = library::chans::Channel<std::uint8_t>;
inline constexpr std::size_t kReadChanCapacity = 65535;

// What a wait for terminal output gives back: the bytes read, whether the time limit passed
// first, and the failure, if any (a time-out is never an error).
struct ExpectResult {
  std::string output;
  bool timedout = false;
  ErrMsg err;
  std::size_t dropped = 0;  // bytes the read did not keep, past the bound on one output
};

// What a prompt discovery gives back; timedout is set when it ran out of attempts.
struct PromptResult {
  std::string prompt;
  bool timedout = false;
  ErrMsg err;
};

// A connection that is an interactive terminal (telnet, an SSH shell): text is typed at the
// device's prompt and its output read back up to an expected text. The shell engine
// (collector/client/connclientshell) is written against this interface only; a client's
// ExecuteCommand, Expect and GetPrompt hand over to it.
//
// What a client provides, and the whole seam between the engine and a transport:
//   - a reader task that puts every byte received into the queue GetReadChan returns, and closes
//     the queue when the connection ends (a closed queue reads as the end of the output); the
//     engine is the queue's only reader, one operation at a time;
//   - Send writes a text as it is; an empty text writes nothing and succeeds;
//   - Sendln writes nothing for an empty text, only the client's line end for the text "\n", the
//     text as it is for the interrupt character "\x03", and otherwise the text and the client's
//     line end (telnet: a line feed, sent as carriage return and line feed; SSH: a carriage
//     return); then, when the time limit is not 0, it returns the engine's Expect with the same
//     arguments, else nothing. A write that fails with an error whose text holds "timeout" is
//     reported as timed out, with no error;
//   - IsClosed turns true once the connection has been closed, by any task.
class ConnClientShell : public ConnClient {
 public:
  // Reads the terminal until a line matches one of the delimiters or the time limit passes;
  // pager prompts are answered on devices that page.
  virtual ExpectResult Expect(const Context& ctx, std::chrono::nanoseconds timeout,
                              bool match_start, const std::vector<std::string>& delimiters) = 0;
  // The prompt last recorded for this terminal; empty until one is discovered.
  virtual std::string GetCurrentPrompt() const = 0;
  // Discovers the device's prompt and records it.
  virtual PromptResult GetPrompt(const Context& ctx) = 0;
  // The queue the client's reader task fills; a handle to the one queue of this connection.
  virtual ReadChan GetReadChan() const = 0;
  // A variable of the terminal: only "tid" exists; any other name reads empty.
  virtual std::string GetVar(const std::string& name) const = 0;
  virtual ErrMsg Send(const Context& ctx, const std::string& text) = 0;
  virtual ExpectResult Sendln(const Context& ctx, const std::string& text,
                              std::chrono::nanoseconds timeout, bool match_start,
                              const std::vector<std::string>& delimiters) = 0;
  virtual void SetCurrentPrompt(const std::string& prompt) = 0;
  // Stores "tid"; any other name is ignored.
  virtual void SetVar(const std::string& name, const std::string& value) = 0;
};

struct DeviceConnSemaphore;

// The state every client carries. Host, Port, Device, Timeout, Username, Password and
// Privileged are set when the client is made and read only afterwards. The connection type and
// Closed are read and written by several tasks (the consumer, the client's reader and closer
// tasks, every log line that names the context's client), so they are guarded.
struct ConnClientStruct {
  std::string Host;  // the device address connected to; empty for the local client
  int64_t Port = 0;  // 0 for the local client
  std::shared_ptr<DeviceConfig> Device;  // shared with the caller, not copied
  std::chrono::nanoseconds Timeout{0};   // the connection's time limit
  internal::tolmapi::Cell<std::string> ConnClientType;
  std::string Username;
  library::encryption::EncryptedString Password;    // as passed in: still encrypted
  library::encryption::EncryptedString Privileged;  // as passed in: still encrypted
  std::atomic<bool> Closed{false};
  // The per-host limit record whose slot the connection holds; null when the host has no
  // limit. Written before the connection is opened and by the task that closes it.
  std::shared_ptr<DeviceConnSemaphore> DeviceSemaphore;

  // Marks the client closed; true only for the call that changed it, so that whatever closing
  // does (giving the slot back) happens once however many tasks close the client.
  bool MarkClosed() { return !Closed.exchange(true, std::memory_order_acq_rel); }
};

// The accessors of the contract answered from ConnClientStruct; a client derives from
// ConnClientBase<ConnClient> or ConnClientBase<ConnClientShell> and adds its own operations.
// Clients are shared (std::shared_ptr): a client closed by one task while another still runs a
// command on it lives until its last user lets it go.
template <class Interface>
class ConnClientBase : public ConnClientStruct, public Interface {
 public:
  std::string GetConnType() const override { return ConnClientType.Get(); }
  std::shared_ptr<DeviceConfig> GetDevice() const override { return Device; }
  std::string GetHost() const override { return Host; }
  std::string GetHostPort() const override { return library::format::Sprintf("%s:%d", Host, Port); }
  library::encryption::EncryptedString GetPassword() const override { return Password; }
  int64_t GetPort() const override { return Port; }
  library::encryption::EncryptedString GetPrivileged() const override { return Privileged; }
  std::string GetUsername() const override { return Username; }
  bool IsClosed() const override { return Closed.load(std::memory_order_acquire); }
  void SetConnType(const std::string& conn_type) override { ConnClientType.Set(conn_type); }
};

// Stores a newly made client in the context's connection cell and logs the change. Every
// context derived from the one that holds the cell sees the new client; a context without a
// cell gets a new one (the returned context).
template <class C>
Context StoreConnClient(const Context& ctx, const std::shared_ptr<C>& client) {
  collector::log::Debugf(ctx, "Update ConnClient to %T %p", client, client);
  return internal::tolmapi::UpdateConnClient(ctx, client);
}

}  // namespace collector::client::connclient
