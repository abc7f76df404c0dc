#include "agent/discovery/windows/hostfacts.h"

#include <utility>

#include "agent/config/config.h"
#include "collector/log/log.h"
#include "internal/tolmapi/tolmapi.h"
#include "library/format/format.h"
#include "library/regexstring/regexstring.h"
#include "library/stringconv/stringconv.h"

namespace agent::discovery::windows {

namespace {

namespace log = collector::log;
namespace errors = library::errors;
namespace tolmapi = internal::tolmapi;
using library::stringconv::TrimSpace;

// The pattern of a socket-table line: the protocol and the local port.
constexpr const char* kListenerPattern = R"(\s*(TCP|UDP)\s*.+?:(\d+)\s+)";

// The address of an "address/prefix length" text.
std::string AddressOnly(const std::string& addr) { return addr.substr(0, addr.find('/')); }

// Adds a failed step's error to the warning so far: the first becomes the warning, each later
// one wraps it, so the texts read latest first.
void AddWarning(const Context& ctx, ErrMsg& warning, const char* step, const ErrMsg& err) {
  log::Debugf(ctx, std::string(step) + " - %v\n", err);
  warning = errors::Wrap(warning, err);
}

}  // namespace

platform::OSInfoResult GetWindowsVersion() { return platform::Host()->OperatingSystem(); }

TextOrError GetPrivilegeType(const Context& ctx) {
  TextOrError r{kPrivilegeTypeUser, nullptr};
  log::Debugf(ctx, "hasPrivilege:%+v\n", r.text);
  return r;
}

device::Environment GetEnvironments(const Context&) {
  device::Environment env;
  for (const auto& entry : platform::Host()->Environment()) {
    // At the first "=": a value may itself hold "=".
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string name(TrimSpace(std::string_view(entry).substr(0, eq)));
    if (name.empty()) continue;
    env[std::move(name)] = std::string(TrimSpace(std::string_view(entry).substr(eq + 1)));
  }
  return env;
}

ListResult<device::Software> GetSWInstalled(const Context&) {
  auto r = platform::Host()->InstalledSoftware();
  ListResult<device::Software> out;
  out.err = r.err;
  out.list.reserve(r.software.size());
  for (auto& p : r.software) out.list.push_back({std::move(p.name), std::move(p.version)});
  return out;
}

ListResult<device::Process> GetProcesses(const Context&) {
  auto r = platform::Host()->Processes();
  ListResult<device::Process> out;
  if (r.err) {
    out.err = r.err;
    return out;
  }
  out.list.reserve(r.processes.size());
  for (auto& p : r.processes) out.list.push_back({std::to_string(p.pid), std::move(p.executable)});
  return out;
}

ListResult<std::string> GetHostnames(const Context&) {
  auto r = platform::Host()->Hostname();
  return {{r.err ? std::string() : r.value}, r.err};
}

ListResult<std::string> GetIPAddrs(const Context&) {
  auto r = platform::Host()->Interfaces();
  ListResult<std::string> out;
  out.err = r.err;
  for (const auto& nic : r.interfaces) {
    for (const auto& a : nic.addrs) {
      std::string addr = AddressOnly(a);
      if (addr == "127.0.0.1" || addr == "::1") continue;
      out.list.push_back(std::move(addr));
    }
  }
  return out;
}

ListResult<std::string> GetMACAddrs(const Context&) {
  auto r = platform::Host()->Interfaces();
  ListResult<std::string> out;
  out.err = r.err;
  for (const auto& nic : r.interfaces) {
    if (nic.up && !nic.hardware_addr.empty()) {
      out.list.push_back(platform::HardwareAddrText(nic.hardware_addr));
    }
  }
  return out;
}

ListResult<device::Listener> ParseListeners(const std::string& table) {
  static const auto compiled = library::regexstring::Compile(kListenerPattern);
  ListResult<device::Listener> out;
  if (compiled.err) {
    out.err = compiled.err;
    return out;
  }
  std::string text(TrimSpace(table));
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto m = compiled.re.Find(line);
    if (!m) continue;
    const std::string proto(m->Text(1));
    out.list.push_back({std::string(m->Text(2)), proto == "TCP" ? "tcp" : "udp"});
  }
  return out;
}

ListResult<device::Listener> GetListeners(const Context& ctx) {
  auto table = platform::Host()->SocketTable();
  log::Debugf(ctx, "stdout:\n%v", table.value);
  log::Debugf(ctx, "stderr:\n%v", std::string());
  auto r = ParseListeners(table.value);
  if (r.err) {
    log::Warnf(ctx, "unable to compile executable regex: %s", r.err);
    return r;
  }
  r.err = table.err;
  return r;
}

DiscoverResult Discover(const Context& ctx) {
  DiscoverResult d{std::make_shared<DeviceValidationResult>(), nullptr, nullptr};
  auto& r = *d.result;
  auto conn = tolmapi::GetConnClient(ctx);
  auto dev = conn ? conn->GetDevice() : nullptr;
  if (dev) r.NoBash = dev->NoBash;

  log::Debugf(ctx, "GetPrivilegeType\n");
  auto privilege = GetPrivilegeType(ctx);
  if (privilege.err) {
    log::Debugf(ctx, "GetPrivilegeType - %v\n", privilege.err);
    d.err = privilege.err;
    return d;
  }
  // From now on no command of this client is elevated.
  if (dev) dev->PrivilegeType = privilege.text;
  r.PrivilegeType = privilege.text;

  r.MergeID = agent::config::GetMergeID();
  log::Debugf(ctx, "GetMergeID: %v\n", r.MergeID);

  log::Debugf(ctx, "GetEnvironments\n");
  r.Environment = GetEnvironments(ctx);

  log::Debugf(ctx, "GetSWInstalled\n");
  auto software = GetSWInstalled(ctx);
  if (software.err) AddWarning(ctx, d.warning, "GetSWInstalled", software.err);
  r.Software = std::move(software.list);

  log::Debugf(ctx, "GetProcesses\n");
  auto processes = GetProcesses(ctx);
  if (processes.err) AddWarning(ctx, d.warning, "GetProcesses", processes.err);
  r.Processes = std::move(processes.list);

  auto hostnames = GetHostnames(ctx);
  if (hostnames.err) AddWarning(ctx, d.warning, "GetHostnames", hostnames.err);
  r.Hostnames = std::move(hostnames.list);
  log::Debugf(ctx, "GetHostnames: %v\n", r.Hostnames);

  auto addrs = GetIPAddrs(ctx);
  // The failure counts only for a device that is no container.
  if (addrs.err && !(dev && !dev->ContainerID.empty())) {
    AddWarning(ctx, d.warning, "GetIPAddrs", addrs.err);
  }
  r.IPAddrs = std::move(addrs.list);
  log::Debugf(ctx, "GetIPAddrs: %v\n", r.IPAddrs);

  r.VirtualIPAddrs.clear();
  log::Debugf(ctx, "GetVirtualIPAddrs: %v\n", r.VirtualIPAddrs);

  auto macs = GetMACAddrs(ctx);
  if (macs.err) AddWarning(ctx, d.warning, "GetMACAddrs", macs.err);
  r.MACAddrs = std::move(macs.list);
  log::Debugf(ctx, "GetMACAddrs: %v\n", r.MACAddrs);

  log::Debugf(ctx, "GetListeners\n");
  auto listeners = GetListeners(ctx);
  if (listeners.err) AddWarning(ctx, d.warning, "GetListeners", listeners.err);
  r.Listeners = std::move(listeners.list);
  return d;
}

void GetPlatformValidation(const Context& ctx,
                           std::shared_ptr<collector::client::connclient::ConnClient> conn,
                           ResultQueue completion, AbortQueue abort, const std::string& protocol,
                           int64_t port) {
  if (!conn || conn->IsClosed()) {
    log::Warn(ctx, "collection is closed");
    return;
  }
  auto dev = conn->GetDevice();
  log::Debugf(ctx, "Established connection to host:%v container:%v\n", conn->GetHostPort(),
              dev ? dev->ContainerID : std::string());

  auto version = GetWindowsVersion();
  if (version.err) {
    log::Errorf(ctx, "error GetWindowsVersion - err:%v\n", version.err);
    (void)abort.Send(version.err);  // a queue closed meanwhile drops it
    return;
  }

  auto found = Discover(ctx);
  if (found.warning) log::Warnf(ctx, "Discover warning:%v\n", found.warning);
  if (found.err) {
    log::Warnf(ctx, "Discover error:%v\n", found.err);
    (void)abort.Send(found.err);
    return;
  }
  auto& r = *found.result;
  r.DeviceType = "serveros";
  r.DeviceProtocol = protocol;
  r.DevicePort = port;
  r.OSType = version.info.type;
  r.OSVersion = library::format::Sprintf("%v (%v)", version.info.version, version.info.build);
  r.OSArch = version.info.arch;
  r.Distribution = version.info.distribution;
  (void)completion.Send(std::move(found.result));
}

}  // namespace agent::discovery::windows
