// The platform validation of the agent's own host: its operating system and version, then the
// facts Discover gathers (privilege type, merge id, environment, installed software,
// processes, host name, addresses, MAC addresses and the ports in use), reported as one
// DeviceValidationResult. Everything is read through the host layer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "collector/localhost/localhost.h"
#include "internal/messagetypes/changeservice/validation.h"
#include "internal/messagetypes/device/device.h"
#include "platform/platform.h"

namespace agent::discovery::windows {

using collector::localhost::AbortQueue;
using collector::localhost::Context;
using collector::localhost::ErrMsg;
using collector::localhost::ResultQueue;
using internal::messagetypes::changeservice::DeviceValidationResult;
namespace device = internal::messagetypes::device;

// The privilege type of the agent's host: commands run as the agent's own account.
inline constexpr const char* kPrivilegeTypeUser = "user";

// The platform validation: sends one DeviceValidationResult on completion or one error on
// abort (the version cannot be read, or Discover failed). A closed client sends nothing.
void GetPlatformValidation(const Context& ctx,
                           std::shared_ptr<collector::client::connclient::ConnClient> conn,
                           ResultQueue completion, AbortQueue abort, const std::string& protocol,
                           int64_t port);

// The kind and version of the operating system (see platform/hostfacts.h).
platform::OSInfoResult GetWindowsVersion();

struct [[nodiscard]] DiscoverResult {
  std::shared_ptr<DeviceValidationResult> result;  // always present
  ErrMsg err;                                      // the validation cannot go on
  ErrMsg warning;  // what could not be read; the facts read are kept
};
// The host's facts, with the connection client of the context and its device. Each fact that
// cannot be read adds its error to the warning (latest first).
DiscoverResult Discover(const Context& ctx);

struct [[nodiscard]] TextOrError {
  std::string text;
  ErrMsg err;
};
TextOrError GetPrivilegeType(const Context& ctx);

// The process environment: each entry split at its first "=", name and value trimmed; entries
// without "=" or with an empty name (the hidden per-drive entries) are passed over; a later
// entry replaces an earlier one of the same name.
device::Environment GetEnvironments(const Context& ctx);

template <class T>
struct [[nodiscard]] ListResult {
  std::vector<T> list;
  ErrMsg err;
};
ListResult<device::Software> GetSWInstalled(const Context& ctx);
ListResult<device::Process> GetProcesses(const Context& ctx);
ListResult<std::string> GetHostnames(const Context& ctx);
// Every address of every interface, whatever its state, but exactly "127.0.0.1" and "::1".
ListResult<std::string> GetIPAddrs(const Context& ctx);
// The hardware address of each interface that is up and has one.
ListResult<std::string> GetMACAddrs(const Context& ctx);
// The ports of the host's socket table.
ListResult<device::Listener> GetListeners(const Context& ctx);

// The listeners of a socket table's text: each line that the table's pattern matches, in order
// (a port on several lines is listed as often).
ListResult<device::Listener> ParseListeners(const std::string& table);

}  // namespace agent::discovery::windows
