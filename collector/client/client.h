// The connection factory: given a device and one credential, it tries the protocols that fit
// them in a fixed order (SSH, telnet, then the local client for collector, agent and proxy
// devices), stores the first client that connects in the request context's connection cell and
// reports which protocol won, the port, a readable log of the attempts and the last error.
//
//   FailedConnect failed = NewFailedConnect(*device);  // once per device
//   for (auto& access : credentials) {
//     auto r = GetConnClient(ctx, failed, device, access);
//     if (!r.err) { ctx = r.ctx; break; }
//   }
//
// The SSH and telnet clients are reached through connectors that their packages provide and
// the program's start-up installs (SetConnector); a protocol without one fails to connect.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/messagetypes/access/access.h"
#include "internal/messagetypes/device/device.h"
#include "internal/tolmapi/context.h"
#include "library/errors/errors.h"

namespace collector::client {

using internal::tolmapi::Context;
using library::errors::ErrMsg;
using AccessConfig = internal::messagetypes::access::AccessConfig;
using DeviceConfig = internal::messagetypes::device::DeviceConfig;

// Time limits of a connection the factory makes, and of making it.
inline constexpr std::chrono::seconds kConnectionTimeout{1800};
inline constexpr std::chrono::seconds kConnectTimeout{120};

// Protocol -> true when it failed to connect at the transport level for one device, so that
// the device's next credentials skip it. Made once per device and shared by the attempts with
// each of its credentials.
struct FailedConnect : std::map<std::string, bool> {
  using std::map<std::string, bool>::map;
  // True when every entry is true; an empty map gives true.
  bool AllFailed() const;
};

// "ssh" = false when the device has an SSH port property, "telnet" = false when it has a
// telnet port property.
FailedConnect NewFailedConnect(const DeviceConfig& device);

struct ConnectResult {
  Context ctx;       // the context to go on with; it holds the client when one connected
  int64_t port = 0;  // the port connected
  ErrMsg err;
};

// Connects to the device with one credential, trying the ports in order, and stores the client
// in the context's connection cell.
using Connector = std::function<ConnectResult(
    const Context& ctx, const std::shared_ptr<DeviceConfig>& device,
    const std::shared_ptr<AccessConfig>& access, const std::vector<int64_t>& ports,
    std::chrono::nanoseconds timeout, std::chrono::nanoseconds connect_timeout)>;

// Installs the connector of "ssh" or "telnet"; an empty one removes it.
void SetConnector(std::string_view protocol, Connector connector);

// Runs the installed connector of "ssh" or "telnet" with the given time limits; without one the
// protocol cannot connect.
ConnectResult Connect(std::string_view protocol, const Context& ctx,
                      const std::shared_ptr<DeviceConfig>& device,
                      const std::shared_ptr<AccessConfig>& access,
                      const std::vector<int64_t>& ports, std::chrono::nanoseconds timeout,
                      std::chrono::nanoseconds connect_timeout);

struct GetConnClientResult {
  Context ctx;
  // "ssh", "telnet", "collector", "agent" or "proxy" on success; "unknown" when nothing
  // connected; empty after a merge-id mismatch.
  std::string protocol;
  int64_t port = 0;  // 0 for a local client
  std::string dsdc;  // the attempt log
  ErrMsg err;
};

// Tries the protocols that fit the device and the credential; see the file comment. On success
// the returned context holds the client and, under "accessusername", the credential, and the
// device's DeviceProtocol names the protocol ("unknown" when nothing connected).
GetConnClientResult GetConnClient(const Context& ctx, FailedConnect& failed,
                                  const std::shared_ptr<DeviceConfig>& device,
                                  const std::shared_ptr<AccessConfig>& access);

}  // namespace collector::client
