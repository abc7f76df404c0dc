// Telnet connections for the job engine, the connection factory and reconnection: GetTelnetClient
// tries a device's telnet ports in order, Reconnect replaces the context's telnet client by a
// fresh one with the same device, port and credential.
//
//   auto [ctx2, port, err] = GetTelnetClient(ctx, device, *access, {23, 2323}, timeout, 120s, rt);
//   ...
//   auto [ctx3, rerr] = Reconnect(ctx2);  // after the device dropped the connection
//
// The connection factory reaches GetTelnetClient through the connector that InstallConnector
// installs on a runtime; the program's start-up calls it once, before the first connection is
// made.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "collector/client/connclient/telnetclient/telnetclient.h"
#include "internal/messagetypes/access/access.h"
#include "library/runtime/runtime.h"

namespace collector::executor::telnet {

using collector::client::connclient::Context;
using collector::client::connclient::DeviceConfig;
using collector::client::connclient::ErrMsg;
using AccessConfig = internal::messagetypes::access::AccessConfig;

// The connect limit used when none is given.
inline constexpr std::chrono::seconds kDefaultConnectTimeout{120};

struct TelnetClientResult {
  Context ctx;       // holds the client on success (and after a failed container check)
  int64_t port = 0;  // the port connected; 0 when none did
  ErrMsg err;
};

// Connects on each port in turn until one logs in, then starts a fresh privileged-mode state and,
// for a device in a container, checks that the container runs (its error is returned; the client
// stays connected). When every port failed, the last error with one note per port joined by ";".
// The clients are built on rt.
[[nodiscard]] TelnetClientResult GetTelnetClient(
    const Context& ctx, std::shared_ptr<DeviceConfig> device, const AccessConfig& access,
    const std::vector<int64_t>& ports, std::chrono::nanoseconds timeout,
    std::chrono::nanoseconds connect_timeout, library::runtime::Runtime& rt);

struct ReconnectResult {
  Context ctx;
  ErrMsg err;
};

// Closes the context's telnet client (waiting for it), pauses 2 s and connects again to the same
// device and port with the context's credential and the old client's time limit, on the old
// client's runtime. A context whose client is not a telnet client is refused and left as it is.
[[nodiscard]] ReconnectResult Reconnect(const Context& ctx);

// Installs GetTelnetClient as the connection factory's "telnet" connector, its clients built on
// rt.
void InstallConnector(library::runtime::Runtime& rt);

}  // namespace collector::executor::telnet
