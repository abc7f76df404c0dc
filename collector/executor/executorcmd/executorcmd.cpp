#include "collector/executor/executorcmd/executorcmd.h"

#include "collector/client/connclient/connclient.h"
#include "collector/executor/ssh/ssh.h"
#include "collector/executor/telnet/telnet.h"
#include "collector/log/log.h"
#include "internal/tolmapi/tolmapi.h"

namespace collector::executor::executorcmd {

namespace api = internal::tolmapi;
namespace cc = collector::client::connclient;
namespace log = collector::log;

ShellReconnectResult ShellReconnect(const Context& ctx) {
  log::Debugf(ctx, "ShellReconnect to addr:%v", api::GetDeviceConfig(ctx)->Addr);
  auto client = api::GetConnClient(ctx);
  const std::string conn_type = client ? client->GetConnType() : std::string();
  if (conn_type != cc::kConnTypeShell) {
    (void)log::Warnf(ctx, "Invalid ConnClient type for ShellReconnect - ConnType:%v", conn_type);
    return {ctx, nullptr};
  }
  const std::string protocol = client->GetConnProtocolType();
  if (protocol == cc::kProtocolTypeSSH) {
    auto r = collector::executor::ssh::ReconnectSSHShell(ctx);
    return {r.ctx, r.err};
  }
  if (protocol == cc::kProtocolTypeTelnet) {
    auto r = collector::executor::telnet::Reconnect(ctx);
    return {r.ctx, r.err};
  }
  return {ctx, library::errors::Errorf("Invalid conn protocol type:%v", protocol)};
}

}  // namespace collector::executor::executorcmd
