// Getting an SSH connection into a request context and replacing it when it has gone bad.
//
//   auto r = GetSSHClient(ctx, device, access, {2222, 22}, 1800s, 120s, rt);
//   if (r.err) ...;            // one note per port tried
//   auto client = internal::tolmapi::GetConnClient(r.ctx);   // exec or shell client
//   ...
//   auto again = ReconnectSSHShell(r.ctx);   // closes, waits 10 s, opens a shell
//
// InstallConnector makes GetSSHClient, on the runtime it is given, the connection factory's SSH
// connector (collector/client); the program's start-up calls it once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "collector/client/connclient/connclient.h"
#include "internal/messagetypes/access/access.h"
#include "internal/messagetypes/device/device.h"
#include "internal/tolmapi/context.h"
#include "library/errors/errors.h"
#include "library/runtime/runtime.h"

namespace collector::executor::ssh {

using internal::tolmapi::Context;
using library::errors::ErrMsg;
using AccessConfig = internal::messagetypes::access::AccessConfig;
using DeviceConfig = internal::messagetypes::device::DeviceConfig;

// The wait between closing a connection and opening it again, on the clock of the client's
// runtime.
void SetReconnectWait(std::chrono::nanoseconds wait);
std::chrono::nanoseconds ReconnectWait();

struct GetSSHClientResult {
  Context ctx;
  int64_t port = 0;  // the port connected; 0 when none was
  ErrMsg err;
};

// Connects with the credential, trying the ports in order; the context returned holds the
// client that serves (the shell client for the type "shell"), built on rt.
GetSSHClientResult GetSSHClient(const Context& ctx, const std::shared_ptr<DeviceConfig>& device,
                                const std::shared_ptr<AccessConfig>& access,
                                const std::vector<int64_t>& ports, std::chrono::nanoseconds timeout,
                                std::chrono::nanoseconds connect_timeout,
                                library::runtime::Runtime& rt);

struct ReconnectResult {
  Context ctx;
  std::shared_ptr<collector::client::connclient::ConnClient> client;  // what ctx holds
  ErrMsg err;
};

// Closes the context's SSH connection and opens it again as a shell, or as an exec client of
// the type "command", on the runtime of the client it reopens. Other clients are left as they
// are; with "test" set nothing happens.
ReconnectResult ReconnectSSHShell(const Context& ctx);
ReconnectResult ReconnectSSHCommand(const Context& ctx);

// Installs GetSSHClient as the connection factory's "ssh" connector, its clients built on rt.
void InstallConnector(library::runtime::Runtime& rt);

}  // namespace collector::executor::ssh
