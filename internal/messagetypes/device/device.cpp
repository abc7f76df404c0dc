#include "internal/messagetypes/device/device.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "library/stringconv/integer.h"
#include "library/stringconv/stringconv.h"

namespace internal::messagetypes::device {
namespace {

using library::stringconv::ToLower;
using library::stringconv::TrimSpace;

bool PropertyBool(const DeviceProperties& props, std::string_view key) {
  auto it = props.find(std::string(key));
  if (it == props.end()) return false;
  bool v = false;
  return ParseBoolText(it->second, &v) && v;
}

bool Has(const DeviceProperties& props, std::string_view key) {
  return props.contains(std::string(key));
}

}  // namespace

bool ParseBoolText(std::string_view text, bool* value) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue) {
    if (text == t) return *value = true, true;
  }
  for (auto f : kFalse) {
    if (text == f) return *value = false, true;
  }
  return false;
}

void MergeIDType::Add(std::string_view addr_in) {
  const std::string addr = ToLower(TrimSpace(addr_in));
  if (empty()) {
    assign(addr);
    return;
  }
  if (Contains(addr)) return;
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t end = find(';', start);
    parts.push_back(substr(start, end == npos ? npos : end - start));
    if (end == npos) break;
    start = end + 1;
  }
  parts.push_back(addr);
  std::sort(parts.begin(), parts.end());
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) joined += ';';
    joined += parts[i];
  }
  assign(joined);
}

MergeIDType NewMergeID(std::string_view text) {
  if (text.find(';') == std::string_view::npos) return MergeIDType(std::string(text));
  MergeIDType out;
  size_t start = 0;
  while (true) {
    size_t end = text.find(';', start);
    out.Add(
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::string DeviceProperties::GetCollectMergeID() const {
  auto it = find(std::string(kPropCollectorMergeID));
  return it == end() ? std::string() : it->second;
}

void DeviceProperties::SetCollectMergeID(const std::string& merge_id) {
  (*this)[std::string(kPropCollectorMergeID)] = merge_id;
}

DeviceProperties::Ports DeviceProperties::GetPorts() const {
  Ports p;
  p.hasLocal = Has(*this, kPropLocalPort);
  if (auto it = find(std::string(kPropSSHPort)); it != end()) {
    p.hasSSH = true;
    p.sshports = device::GetPorts(it->second, 22);
  }
  if (auto it = find(std::string(kPropTelnetPort)); it != end()) {
    p.hasTelnet = true;
    p.telnetports = device::GetPorts(it->second, 23);
  }
  return p;
}

UniqueIDType GetUniqueID(const AliasIDType& alias_id, const MergeIDType& merge_id) {
  return alias_id.empty() ? UniqueIDType(merge_id) : alias_id;
}

UniqueIDType DeviceConfig::GetUniqueID() const { return device::GetUniqueID(AliasID, MergeID); }

bool DeviceConfig::IsWindows() const {
  return DeviceType == kDeviceTypeServerOS &&
         ToLower(OSPlatform).find("windows") != std::string::npos;
}

std::string DeviceConfig::GetDeviceConfigField(std::string_view name) const {
  const std::string n = ToLower(name);
  if (n == "addr") return Addr;
  if (n == "nobash") return NoBash ? "true" : "false";
  if (n == "aliasid") return AliasID;
  if (n == "mergeid") return MergeID;
  if (n == "hostname") return Host;
  if (n == "devicetype") return DeviceType;
  if (n == "collectorid") return CollectorID;
  if (n == "containerid") return ContainerID;
  if (n == "collectoraddr") return CollectorAddr;
  if (n == "containername") return ContainerName;
  if (n == "privilegetype") return PrivilegeType;
  if (n == "containerimage") return ContainerImage;
  if (n == "deviceprotocol") return DeviceProtocol;
  if (n == "containerhostid") return ContainerHostID;
  if (n == "containerprotocol") return ContainerProtocol;
  if (n == "unmanageddeviceid") return UnamangedDeviceID;
  return {};
}

std::string CreateDeviceKey(std::string_view addr, std::string_view collector_id,
                            std::string_view container_id, std::string_view protocol,
                            std::string_view platform) {
  std::string key(addr);
  if (collector_id.empty()) return key;
  key += '#';
  key += collector_id;
  if (container_id.empty()) return key;
  key += '#';
  key += container_id;
  if (protocol == kProtocolProxy && !platform.empty()) {
    key += '#';
    key += platform;
  }
  return key;
}

std::string DeviceConfig::GetDeviceKey() const {
  return CreateDeviceKey(Addr, CollectorID, ContainerID, DeviceProtocol, OSPlatform);
}

std::pair<bool, bool> DeviceConfig::CheckDevicePropertiesType() const {
  const bool remote = Has(Properties, kPropSSHPort) || Has(Properties, kPropTelnetPort);
  const bool local = Has(Properties, kPropIsCollector) || Has(Properties, kPropIsAgent) ||
                     Has(Properties, kPropIsProxy);
  return {remote, local};
}

bool DeviceConfig::IsCollector() const {
  return DeviceProtocol == kProtocolCollector || PropertyBool(Properties, kPropIsCollector);
}
bool DeviceConfig::IsAgent() const {
  return DeviceProtocol == kProtocolAgent || PropertyBool(Properties, kPropIsAgent);
}
bool DeviceConfig::IsProxy() const {
  return DeviceProtocol == kProtocolProxy || PropertyBool(Properties, kPropIsProxy);
}

int64_t DeviceConfig::GetMaxConnections() const {
  auto it = Properties.find(std::string(kPropMaxConnections));
  if (it == Properties.end()) return kDefaultMaxConnections;
  return library::stringconv::TryParseInt64(it->second).value_or(kDefaultMaxConnections);
}

DeviceProtocol GetProtocol(const DeviceConfig& device) {
  if (device.IsAgent()) return std::string(kProtocolAgent);
  if (device.IsCollector()) return std::string(kProtocolCollector);
  if (device.IsProxy()) return std::string(kProtocolProxy);
  const DeviceProperties& props = device.Properties;
  if (Has(props, kPropSSHPort)) return std::string(kProtocolSSH);
  if (Has(props, kPropTelnetPort)) return std::string(kProtocolTelnet);
  return std::string(kProtocolUnknown);
}

std::vector<int64_t> GetPorts(std::string_view text, int64_t default_port) {
  std::vector<int64_t> out;
  for (const auto& field :
       library::stringconv::SplitFields(text, ",", library::stringconv::Options{.Dedup = true})) {
    const auto v = library::stringconv::TryParseInt64(field);
    if (!v) continue;
    out.push_back(*v == 0 ? default_port : *v);
  }
  return out;
}

std::vector<Listener> DeduplicateTransportPort(const std::vector<Listener>& listeners) {
  std::set<std::string> tcp, other;
  std::vector<Listener> out;
  for (const auto& l : listeners) {
    auto& seen = l.Transport == "tcp" ? tcp : other;
    if (seen.insert(l.LocalPort).second) out.push_back(l);
  }
  return out;
}

}  // namespace internal::messagetypes::device
