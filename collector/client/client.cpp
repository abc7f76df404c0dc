#include "collector/client/client.h"

#include <mutex>

#include "collector/client/connclient/failures.h"
#include "collector/client/connclient/localclient/localclient.h"
#include "collector/config/collector.h"
#include "collector/log/log.h"
#include "internal/tolmapi/tolmapi.h"
#include "library/format/format.h"

namespace collector::client {
namespace {

namespace errors = library::errors;
namespace log = collector::log;
namespace device = internal::messagetypes::device;
namespace cc = collector::client::connclient;
using library::format::Sprintf;

struct Connectors {
  std::mutex mu;
  Connector ssh;
  Connector telnet;
};

Connectors& Installed() {
  static Connectors c;
  return c;
}

Connector ConnectorOf(std::string_view protocol) {
  auto& c = Installed();
  std::lock_guard lock(c.mu);
  return protocol == device::kProtocolSSH ? c.ssh : c.telnet;
}

// The factory's connection: its own time limits.
ConnectResult Connect(std::string_view protocol, const Context& ctx,
                      const std::shared_ptr<DeviceConfig>& dev,
                      const std::shared_ptr<AccessConfig>& access,
                      const std::vector<int64_t>& ports) {
  return client::Connect(protocol, ctx, dev, access, ports, kConnectionTimeout, kConnectTimeout);
}

// The SSH failure as the factory reports it, and whether it marks SSH failed for the device:
// a credential problem (a failed handshake or login, or a connect whose time ran out while it
// waited for the device) leaves SSH open to the next credential.
ErrMsg ClassifySSHError(ErrMsg err, FailedConnect& failed, const DeviceConfig& dev,
                        const std::vector<int64_t>& ports) {
  auto& ssh = failed[std::string(device::kProtocolSSH)];
  if (errors::Is(err, cc::ErrSSHConfig())) {
    ssh = false;
    return err;
  }
  if (errors::Is(err, cc::ErrSSHHandshake()) || errors::Is(err, cc::ErrLoginRefused()) ||
      errors::Is(err, internal::tolmapi::ErrDeadlineExceeded())) {
    ssh = false;
    return errors::Wrapf(err, "device %s:%v authenticate failed - failedConnect:%v", dev.Addr,
                         ports, failed);
  }
  ssh = true;
  return errors::Wrapf(err, "device %s:%v connect failed - failedConnect:%v", dev.Addr, ports,
                       failed);
}

// The telnet failure as the factory reports it. A port that cannot be dialled, a device that
// hangs up before any login prompt or shows no password prompt fails the same way for every
// credential; a refused login leaves telnet open to the next one.
ErrMsg ClassifyTelnetError(ErrMsg err, FailedConnect& failed, const DeviceConfig& dev,
                           const std::vector<int64_t>& ports) {
  const std::string key(device::kProtocolTelnet);
  if (errors::Is(err, cc::ErrDialFailed()) || errors::Is(err, cc::ErrNoLoginPrompt()) ||
      errors::Is(err, cc::ErrUnknownLoginPrompt())) {
    failed[key] = true;
    err = errors::Wrapf(err, "failed to telnet connect - %s:%v", dev.Addr, ports);
  } else if (errors::Is(err, cc::ErrLoginRefused())) {
    failed[key] = false;
    err = errors::Wrapf(err, "failed to telnet authenticate - %s:%v authenticate failed", dev.Addr,
                        ports);
  }
  return errors::Wrapf(err, "failed to telnet connect to: %s:%v", dev.Addr, ports);
}

}  // namespace

bool FailedConnect::AllFailed() const {
  for (const auto& [protocol, failed] : *this) {
    if (!failed) return false;
  }
  return true;
}

FailedConnect NewFailedConnect(const DeviceConfig& dev) {
  FailedConnect failed;
  const auto ports = dev.Properties.GetPorts();
  if (ports.hasSSH) failed[std::string(device::kProtocolSSH)] = false;
  if (ports.hasTelnet) failed[std::string(device::kProtocolTelnet)] = false;
  return failed;
}

ConnectResult Connect(std::string_view protocol, const Context& ctx,
                      const std::shared_ptr<DeviceConfig>& device,
                      const std::shared_ptr<AccessConfig>& access,
                      const std::vector<int64_t>& ports, std::chrono::nanoseconds timeout,
                      std::chrono::nanoseconds connect_timeout) {
  Connector connect = ConnectorOf(protocol);
  if (!connect) {
    return {ctx, 0, errors::Errorf("no %s client in this program", protocol)};
  }
  return connect(ctx, device, access, ports, timeout, connect_timeout);
}

void SetConnector(std::string_view protocol, Connector connector) {
  auto& c = Installed();
  std::lock_guard lock(c.mu);
  (protocol == device::kProtocolSSH ? c.ssh : c.telnet) = std::move(connector);
}

GetConnClientResult GetConnClient(const Context& ctx, FailedConnect& failed,
                                  const std::shared_ptr<DeviceConfig>& device,
                                  const std::shared_ptr<AccessConfig>& access) {
  namespace access_ns = internal::messagetypes::access;
  GetConnClientResult out;
  out.ctx = ctx;
  if (!device || !access) {
    out.err = log::Error(ctx, "no device or no credential to connect with");
    return out;
  }
  const DeviceConfig& dev = *device;
  std::string& dsdc = out.dsdc;

  dsdc = Sprintf("*** attempting %s - host: %v container: %v user: %s accessid: %s\n", access->Name,
                 dev.Addr, dev.ContainerID, access->Username, access->AccessID);
  log::Debug(ctx, dsdc);
  const auto ports = dev.Properties.GetPorts();
  log::Debugf(ctx, "sshports:%v telnetports:%v credentialType:%v properties:%v", ports.sshports,
              ports.telnetports, access_ns::GetCredentialTypeString(access->CredentialType),
              dev.Properties);

  // A connection was made: the context carries the credential for later reconnections.
  auto connected = [&](std::string_view protocol, int64_t port) {
    device->DeviceProtocol = std::string(protocol);
    out.protocol = std::string(protocol);
    out.port = port;
    out.err = nullptr;
    out.ctx = internal::tolmapi::WithAccess(out.ctx, access);
    return out;
  };

  ErrMsg last_err;
  using Classify =
      ErrMsg (*)(ErrMsg, FailedConnect&, const DeviceConfig&, const std::vector<int64_t>&);
  // One network protocol's attempt, skipped when it failed before for the device; true when it
  // connected.
  auto attempt = [&](std::string_view protocol, const std::vector<int64_t>& port_list,
                     Classify classify) {
    const std::string key(protocol);
    if (auto it = failed.find(key); it != failed.end() && it->second) {
      dsdc +=
          Sprintf(" - already failed to connect - skipping %s (port %v): ", protocol, port_list);
      return false;
    }
    dsdc += Sprintf(" - trying %s (port %v): ", protocol, port_list);
    auto r = Connect(protocol, out.ctx, device, access, port_list);
    out.ctx = r.ctx;
    if (!r.err) {
      dsdc += "success!\n";
      failed[key] = false;
      connected(protocol, r.port);
      return true;
    }
    dsdc += Sprintf("error: %v\n", r.err);
    last_err = classify(r.err, failed, dev, port_list);
    log::Debug(out.ctx, last_err);
    return false;
  };

  const auto type = access->CredentialType;
  if (ports.hasSSH && type != access_ns::CredentialTypeLocal &&
      attempt(device::kProtocolSSH, ports.sshports, &ClassifySSHError)) {
    return out;
  }
  if (ports.hasTelnet && type == access_ns::CredentialTypeUserPass &&
      attempt(device::kProtocolTelnet, ports.telnetports, &ClassifyTelnetError)) {
    return out;
  }

  if (type == access_ns::CredentialTypeLocal) {
    std::string_view kind;
    if (dev.IsCollector()) {
      kind = device::kProtocolCollector;
      dsdc += " - trying collector: ";
      const std::string property = dev.Properties.GetCollectMergeID();
      const std::string own = collector::config::GetMergeID();
      if (!property.empty() && property != own) {
        const std::string text = Sprintf(
            "DevicePropertiesCollectorMergeID does not match collector - Properties.MergeID:%v "
            "Config.MergeID:%v",
            property, own);
        dsdc += Sprintf("error: %v\n", text);
        out.err = log::Error(out.ctx, text);
        return out;
      }
    } else if (dev.IsAgent()) {
      kind = device::kProtocolAgent;
      dsdc += " - trying agent: ";
    } else if (dev.IsProxy()) {
      kind = device::kProtocolProxy;
      dsdc += " - trying proxy: ";
    }
    if (!kind.empty()) {
      dsdc += "success!\n";
      failed[std::string(kind)] = false;
      auto made = connclient::localclient::NewLocalClient(out.ctx, device, access->Privileged,
                                                          kConnectionTimeout);
      out.ctx = made.ctx;
      return connected(kind, 0);
    }
  }

  device->DeviceProtocol = std::string(device::kProtocolUnknown);
  out.protocol = std::string(device::kProtocolUnknown);
  out.err = last_err ? last_err : errors::UIError("failed to connect");
  return out;
}

}  // namespace collector::client
