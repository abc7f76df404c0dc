#include "collector/executor/telnet/telnet.h"

#include <typeinfo>

#include "collector/client/client.h"
#include "collector/client/container/container.h"
#include "collector/log/log.h"
#include "internal/tolmapi/tolmapi.h"
#include "library/clock/clock.h"
#include "library/format/format.h"

namespace collector::executor::telnet {
namespace {

namespace errors = library::errors;
namespace log = collector::log;
namespace api = internal::tolmapi;
namespace tc = collector::client::connclient::telnetclient;
using collector::client::connclient::ConnClient;
using library::format::Sprintf;

// A client's type as "%T" names one: "*package.Type", from its dynamic type.
std::string TypeNameOf(const std::shared_ptr<ConnClient>& client) {
  if (!client) return "<nil>";
  const ConnClient& c = *client;
  const std::string full = library::format::Demangle(typeid(c).name());
  const auto last = full.rfind("::");
  if (last == std::string::npos) return "*" + full;
  const auto prev = last == 0 ? std::string::npos : full.rfind("::", last - 1);
  const std::string package = full.substr(prev == std::string::npos ? 0 : prev + 2,
                                          last - (prev == std::string::npos ? 0 : prev + 2));
  return "*" + package + "." + full.substr(last + 2);
}

}  // namespace

TelnetClientResult GetTelnetClient(const Context& ctx, std::shared_ptr<DeviceConfig> device,
                                   const AccessConfig& access, const std::vector<int64_t>& ports,
                                   std::chrono::nanoseconds timeout,
                                   std::chrono::nanoseconds connect_timeout,
                                   library::runtime::Runtime& rt) {
  if (connect_timeout.count() == 0) connect_timeout = kDefaultConnectTimeout;
  const std::string addr = device ? device->Addr : std::string();
  Context cur = ctx;
  std::string notes;
  ErrMsg last;
  for (int64_t port : ports) {
    log::Debugf(cur, "trying to Telnet connect to: %s:%d", addr, port);
    auto made = tc::NewTelnetClient(cur, device, port, access.Username, access.Password,
                                    access.Privileged, timeout, connect_timeout, rt);
    cur = made.ctx;
    if (!made.err) {
      cur = api::InitSessionContextStates(cur);
      auto client = api::GetConnClient(cur);
      if (client && client->GetDevice() && !client->GetDevice()->ContainerID.empty()) {
        return {cur, port, collector::client::container::CheckContainerRunning(cur, *client)};
      }
      return {cur, port, nullptr};
    }
    if (!notes.empty()) notes += ";";
    notes += Sprintf("failed to Telnet connect to:%s:%d err:%v", addr, port, made.err->Error());
    last = made.err;
  }
  // The notes are the context text as they stand, not a format.
  return {cur, 0, errors::Wrapf(last, "%s", notes)};
}

ReconnectResult Reconnect(const Context& ctx) {
  log::Debugf(ctx, "Reconnecting TelnetShell");
  auto current = api::GetConnClient(ctx);
  auto old = std::dynamic_pointer_cast<tc::TelnetClient>(current);
  if (!old) {
    return {ctx, errors::Errorf("Invalid connclient type - expecting *telnetclient.TelnetClient "
                                "got %s",
                                TypeNameOf(current))};
  }
  (void)old->Close(ctx, true);  // a client that would not close is replaced all the same
  old->Runtime().Clock().SleepFor(tc::GetTiming().reconnect_wait, ctx.StopToken());

  auto access = api::GetAccess(ctx);
  auto made = tc::NewTelnetClient(ctx, old->Device, old->Port, access->Username, access->Password,
                                  access->Privileged, old->GetTimeout(), kDefaultConnectTimeout,
                                  old->Runtime());
  if (made.err) return {made.ctx, made.err};
  return {api::InitSessionContextStates(made.ctx), nullptr};
}

void InstallConnector(library::runtime::Runtime& rt) {
  collector::client::SetConnector(
      "telnet",
      [&rt](const Context& ctx, const std::shared_ptr<DeviceConfig>& device,
            const std::shared_ptr<AccessConfig>& access, const std::vector<int64_t>& ports,
            std::chrono::nanoseconds timeout, std::chrono::nanoseconds connect_timeout) {
        auto r = GetTelnetClient(ctx, device, access ? *access : AccessConfig{}, ports, timeout,
                                 connect_timeout, rt);
        return collector::client::ConnectResult{r.ctx, r.port, r.err};
      });
}

}  // namespace collector::executor::telnet
