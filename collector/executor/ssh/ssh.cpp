#include "collector/executor/ssh/ssh.h"

#include <atomic>
#include <string>

#include "collector/client/client.h"
#include "collector/client/connclient/failures.h"
#include "collector/client/connclient/sshclient/sshclient.h"
#include "collector/client/container/container.h"
#include "collector/log/log.h"
#include "internal/tolmapi/tolmapi.h"
#include "library/clock/clock.h"
#include "library/errors/mark.h"
#include "library/format/format.h"

namespace collector::executor::ssh {
namespace {

namespace errors = library::errors;
namespace log = collector::log;
namespace api = internal::tolmapi;
namespace sc = collector::client::connclient::sshclient;
namespace cc = collector::client::connclient;
using library::format::Sprintf;

std::atomic<int64_t> reconnect_wait_ns{std::chrono::nanoseconds(std::chrono::seconds(10)).count()};

// The pause on the clock of the client that is reopened.
void WaitBeforeReopening(sc::SSHClient& exec) {
  const auto wait = ReconnectWait();
  if (wait > std::chrono::nanoseconds::zero()) exec.Runtime().Clock().SleepFor(wait);
}

ReconnectResult Holding(const Context& ctx, ErrMsg err) {
  return {ctx, api::GetConnClient(ctx), std::move(err)};
}

void Record(const Context& ctx, const ErrMsg& err, std::string_view what) {
  log::ConnectionLog(ctx, err ? "failed" : "success", "%v", what);
}

// The exec client behind the context's client, when it is an SSH one.
struct SSHClients {
  std::shared_ptr<sc::SSHClient> exec;
  std::shared_ptr<sc::SSHShellClient> shell;
};
SSHClients ClientsOf(const Context& ctx) {
  auto client = api::GetConnClient(ctx);
  if (auto shell = std::dynamic_pointer_cast<sc::SSHShellClient>(client)) {
    return {shell->SSHClientRef(), shell};
  }
  return {std::dynamic_pointer_cast<sc::SSHClient>(client), nullptr};
}

}  // namespace

void SetReconnectWait(std::chrono::nanoseconds wait) { reconnect_wait_ns.store(wait.count()); }
std::chrono::nanoseconds ReconnectWait() {
  return std::chrono::nanoseconds(reconnect_wait_ns.load());
}

GetSSHClientResult GetSSHClient(const Context& ctx, const std::shared_ptr<DeviceConfig>& device,
                                const std::shared_ptr<AccessConfig>& access,
                                const std::vector<int64_t>& ports, std::chrono::nanoseconds timeout,
                                std::chrono::nanoseconds connect_timeout,
                                library::runtime::Runtime& rt) {
  GetSSHClientResult out{ctx, 0, nullptr};
  if (!device || !access) {
    out.err = errors::Error("GetSSHClient - no device or no credential");
    return out;
  }
  if (access->SSHShell) {
    log::Debugf(ctx, "Force SSHShell by access credential:%v", access->Name);
    device->ConnType = std::string(cc::kConnTypeShell);
  }
  if (connect_timeout == std::chrono::nanoseconds::zero())
    connect_timeout = std::chrono::seconds(120);

  auto cfg = sc::GetSSHConfig(ctx, *access, connect_timeout);
  if (cfg.err) {
    out.err = errors::Mark(
        errors::Wrapf(cfg.err, "%v - addr:%s", "failed to get ssh configuration", device->Addr),
        cc::ErrSSHConfig());
    return out;
  }

  std::string notes;
  ErrMsg last;
  for (const int64_t port : ports) {
    log::Debugf(out.ctx, "trying to SSH connect to: %s:%d", device->Addr, port);
    auto made =
        sc::NewSSHClient(out.ctx, cfg.config, device, port, access->Username, access->Password,
                         access->Privileged, timeout, connect_timeout, rt);
    out.ctx = made.ctx;
    if (!made.err) {
      out.ctx = api::InitSessionContextStates(out.ctx);
      out.port = port;
      auto serving = api::GetConnClient(out.ctx);
      if (serving && serving->GetDevice() && !serving->GetDevice()->ContainerID.empty()) {
        out.err = collector::client::container::CheckContainerRunning(out.ctx, *serving);
      }
      return out;
    }
    if (!notes.empty()) notes += ";";
    notes += Sprintf("failed to SSH connect to:%s:%d err:%v", device->Addr, port, made.err);
    last = made.err;
  }
  out.err = last ? errors::Wrap(last, notes) : errors::Error(std::string());
  return out;
}

ReconnectResult ReconnectSSHShell(const Context& ctx) {
  if (api::GetTest(ctx)) return {ctx, nullptr, nullptr};
  log::Debug(ctx, "ReconnectSSHShell()");
  auto [exec, shell] = ClientsOf(ctx);
  if (!exec) return Holding(api::InitSessionContextStates(ctx), nullptr);
  constexpr std::string_view kWhat = "ReconnectSSHShell";

  if (ErrMsg err = exec->Close(ctx, true)) {
    return Holding(api::InitSessionContextStates(ctx),
                   errors::Wrap(err, "Failed to close connection"));
  }
  WaitBeforeReopening(*exec);
  if (ErrMsg err = exec->Connect(ctx, true)) {
    if (shell) Record(ctx, err, kWhat);
    return Holding(api::InitSessionContextStates(ctx), err);
  }
  log::Debug(ctx, shell ? "Reconnecting SSHShell" : "Switching to SSHShell");
  auto opened = sc::NewSSHShell(ctx, exec);
  Record(opened.ctx, opened.err, kWhat);
  return Holding(api::InitSessionContextStates(opened.ctx), opened.err);
}

ReconnectResult ReconnectSSHCommand(const Context& ctx) {
  if (api::GetTest(ctx)) return {ctx, nullptr, nullptr};
  log::Debug(ctx, "ReconnectSSHCommand()");
  auto [exec, shell] = ClientsOf(ctx);
  if (!exec) return Holding(ctx, nullptr);

  if (ErrMsg err = exec->Close(ctx, true)) {
    return Holding(ctx, errors::Wrap(err, "Failed to close connection"));
  }
  WaitBeforeReopening(*exec);
  log::Debug(ctx, shell ? "Switching to SSHCommand" : "Reconnecting SSHCommand");
  auto device = exec->GetDevice();
  if (device) device->ConnType = std::string(cc::kConnTypeCommand);
  auto made =
      sc::NewSSHClient(ctx, exec->Config, device, exec->Port, exec->Username, exec->Password,
                       exec->Privileged, exec->Timeout, std::chrono::seconds(120), exec->Runtime());
  Record(made.ctx, made.err, "ReconnectSSHCommand");
  return Holding(made.ctx, made.err);
}

void InstallConnector(library::runtime::Runtime& rt) {
  collector::client::SetConnector(
      "ssh", [&rt](const Context& ctx, const std::shared_ptr<DeviceConfig>& device,
                   const std::shared_ptr<AccessConfig>& access, const std::vector<int64_t>& ports,
                   std::chrono::nanoseconds timeout, std::chrono::nanoseconds connect_timeout) {
        auto r = GetSSHClient(ctx, device, access, ports, timeout, connect_timeout, rt);
        return collector::client::ConnectResult{r.ctx, r.port, r.err};
      });
}

}  // namespace collector::executor::ssh
