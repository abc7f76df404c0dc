// A managed device as the collector describes it, its identity types and properties, and the
// records found on a device while it is validated.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "library/record/record.h"

namespace internal::messagetypes::device {

using AliasIDType = std::string;
using UniqueIDType = std::string;
using DeviceProtocol = std::string;

inline constexpr std::string_view kProtocolSSH = "ssh";
inline constexpr std::string_view kProtocolTelnet = "telnet";
inline constexpr std::string_view kProtocolCollector = "collector";
inline constexpr std::string_view kProtocolAgent = "agent";
inline constexpr std::string_view kProtocolProxy = "proxy";
inline constexpr std::string_view kProtocolUnknown = "unknown";

inline constexpr std::string_view kDeviceTypeServerOS = "serveros";
inline constexpr std::string_view kDeviceTypeNetworkOS = "networkos";
inline constexpr std::string_view kDeviceTypeUnknownOS = "unknownos";

// A device's merge id: its MAC addresses in lower case, sorted and joined with ";". On the wire
// it is a plain text.
struct MergeIDType : std::string {
  using std::string::string;
  MergeIDType() = default;
  MergeIDType(std::string s) : std::string(std::move(s)) {}

  std::string String() const { return *this; }
  // True when text occurs anywhere in the merge id.
  bool Contains(std::string_view text) const { return find(text) != npos; }
  // Adds one address (trimmed, lower-cased) unless it already occurs in the merge id.
  void Add(std::string_view addr);
};

// A text without ";" unchanged; otherwise each part added in order to an empty merge id.
MergeIDType NewMergeID(std::string_view text);

enum AddressType : int64_t {
  AddressTypeIPv4 = 0,
  AddressTypeUnsupported = 1,
};

// Free-form device properties.
struct DeviceProperties : std::map<std::string, std::string> {
  using std::map<std::string, std::string>::map;

  std::string GetCollectMergeID() const;
  void SetCollectMergeID(const std::string& merge_id);

  struct Ports {
    bool hasLocal = false;
    bool hasSSH = false;
    std::vector<int64_t> sshports;
    bool hasTelnet = false;
    std::vector<int64_t> telnetports;
  };
  Ports GetPorts() const;
};

inline constexpr std::string_view kPropSSHPort = "sshport";
inline constexpr std::string_view kPropTelnetPort = "telnetport";
inline constexpr std::string_view kPropLocalPort = "localport";
inline constexpr std::string_view kPropIsCollector = "iscollector";
inline constexpr std::string_view kPropIsAgent = "isagent";
inline constexpr std::string_view kPropIsProxy = "isproxy";
inline constexpr std::string_view kPropMaxConnections = "maxconnections";
inline constexpr std::string_view kPropCollectorMergeID = "collectormergeid";

inline constexpr int64_t kDefaultMaxConnections = 5;

using library::record::kOmitEmpty;

struct DeviceConfig {
  std::string DeviceID;
  std::string UnamangedDeviceID;
  AliasIDType AliasID;
  MergeIDType MergeID;
  std::string CollectorID;
  std::string CollectorAddr;
  std::string OSPlatform;
  std::string OSVersion;
  std::string OSArch;
  std::string Distribution;
  std::string Addr;
  AddressType AddrType = AddressTypeIPv4;
  std::string ConnType;
  std::string DeviceType;
  std::string DeviceProtocol;
  DeviceProperties Properties;
  std::string ContainerID;
  std::string ContainerName;
  std::string ContainerImage;
  std::string ContainerProtocol;
  MergeIDType ContainerHostID;
  std::string PrivilegeType;
  std::string PrivilegeCommand;
  std::string PromptRegex;
  std::string HostPrivilegeType;
  bool NoBash = false;
  std::string Host;
  std::vector<std::string> Tag;

  UniqueIDType GetUniqueID() const;
  std::string GetDeviceID() const { return DeviceID; }
  bool IsWindows() const;
  // One field as text by its lower-case name; empty for any other name.
  std::string GetDeviceConfigField(std::string_view name) const;
  std::string GetDeviceKey() const;
  // (hasRemote, hasLocal) from the presence of the properties.
  std::pair<bool, bool> CheckDevicePropertiesType() const;
  bool IsCollector() const;
  bool IsAgent() const;
  bool IsProxy() const;
  bool IsLocal() const { return IsCollector() || IsAgent() || IsProxy(); }
  bool IsContainer() const { return !ContainerID.empty(); }
  int64_t GetMaxConnections() const;

  bool operator==(const DeviceConfig&) const = default;

  RECORD_FIELDS(DeviceConfig, FIELD(DeviceID, kOmitEmpty), FIELD(UnamangedDeviceID, kOmitEmpty),
                FIELD(AliasID, kOmitEmpty), FIELD(MergeID, kOmitEmpty),
                FIELD(CollectorID, kOmitEmpty), FIELD(CollectorAddr, kOmitEmpty),
                FIELD(OSPlatform, kOmitEmpty), FIELD(OSVersion, kOmitEmpty),
                FIELD(OSArch, kOmitEmpty), FIELD(Distribution, kOmitEmpty), FIELD(Addr, kOmitEmpty),
                FIELD(AddrType, kOmitEmpty), FIELD(ConnType, kOmitEmpty),
                FIELD(DeviceType, kOmitEmpty), FIELD(DeviceProtocol, kOmitEmpty),
                FIELD(Properties, kOmitEmpty), FIELD(ContainerID, kOmitEmpty),
                FIELD(ContainerName, kOmitEmpty), FIELD(ContainerImage, kOmitEmpty),
                FIELD(ContainerProtocol, kOmitEmpty), FIELD(ContainerHostID, kOmitEmpty),
                FIELD(PrivilegeType, kOmitEmpty), FIELD(PrivilegeCommand, kOmitEmpty),
                FIELD(PromptRegex, kOmitEmpty), FIELD(HostPrivilegeType, kOmitEmpty),
                FIELD(NoBash, kOmitEmpty), FIELD(Host, kOmitEmpty), FIELD(Tag, kOmitEmpty));
};

// alias id when not empty, else merge id.
UniqueIDType GetUniqueID(const AliasIDType& alias_id, const MergeIDType& merge_id);
// The device key of an address, collector id, container id, protocol and platform.
std::string CreateDeviceKey(std::string_view addr, std::string_view collector_id,
                            std::string_view container_id, std::string_view protocol,
                            std::string_view platform);
// The protocol a job reaches the device by. The host itself ("agent", "collector", "proxy" by
// IsAgent, IsCollector and IsProxy, in this order) by the rule of IsLocal, so that a property
// such as "isagent" with the value "false" names no local device here either; else "ssh" or
// "telnet" by the first of "sshport" and "telnetport" present; else "unknown".
DeviceProtocol GetProtocol(const DeviceConfig& device);
// The comma-separated ports of text; 0 becomes default_port, fields that are no number drop.
std::vector<int64_t> GetPorts(std::string_view text, int64_t default_port);
// The boolean texts of the host's parser: "1 t T TRUE true True" and "0 f F FALSE false False".
bool ParseBoolText(std::string_view text, bool* value);

struct Listener {
  std::string LocalPort;
  std::string Transport;
  bool operator==(const Listener&) const = default;
  RECORD_FIELDS(Listener, FIELD(LocalPort, kOmitEmpty), FIELD(Transport, kOmitEmpty));
};

// The first of each port among "tcp" listeners and the first of each among all others.
std::vector<Listener> DeduplicateTransportPort(const std::vector<Listener>& listeners);

struct Software {
  std::string Name;
  std::string Version;
  bool operator==(const Software&) const = default;
  RECORD_FIELDS(Software, FIELD(Name, kOmitEmpty), FIELD(Version, kOmitEmpty));
};

struct Process {
  std::string Pid;
  std::string CommandLine;
  bool operator==(const Process&) const = default;
  RECORD_FIELDS(Process, FIELD(Pid, kOmitEmpty), FIELD(CommandLine, kOmitEmpty));
};

struct Container {
  std::string ContainerID;
  std::string Name;
  std::string Addr;
  std::string Image;
  std::string Protocol;
  std::string DeviceType;
  std::string MergeID;
  std::string OSPlatform;
  std::string OSVersion;
  std::string OSArch;
  std::string Distribution;
  std::vector<std::string> Hostnames;
  std::vector<std::string> IPAddrs;
  std::vector<std::string> VirtualIPAddrs;
  std::vector<std::string> MACAddrs;
  std::map<std::string, std::string> ConfigVars;
  bool operator==(const Container&) const = default;
  RECORD_FIELDS(Container, FIELD(ContainerID, kOmitEmpty), FIELD(Name, kOmitEmpty),
                FIELD(Addr, kOmitEmpty), FIELD(Image, kOmitEmpty), FIELD(Protocol, kOmitEmpty),
                FIELD(DeviceType, kOmitEmpty), FIELD(MergeID, kOmitEmpty),
                FIELD(OSPlatform, kOmitEmpty), FIELD(OSVersion, kOmitEmpty),
                FIELD(OSArch, kOmitEmpty), FIELD(Distribution, kOmitEmpty),
                FIELD(Hostnames, kOmitEmpty), FIELD(IPAddrs, kOmitEmpty),
                FIELD(VirtualIPAddrs, kOmitEmpty), FIELD(MACAddrs, kOmitEmpty),
                FIELD(ConfigVars, kOmitEmpty));
};

// Environment variables by name.
using Environment = std::map<std::string, std::string>;

}  // namespace internal::messagetypes::device
