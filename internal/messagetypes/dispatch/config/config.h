// The monitor-configuration request of the dispatch stream.
#pragma once

#include <string>
#include <vector>

#include "internal/messagetypes/tag/tag.h"
#include "library/record/record.h"

namespace internal::messagetypes::dispatch::config {

struct RequestOptions {
  bool Reset = false;
  void Merge(const RequestOptions& other) { Reset = Reset || other.Reset; }
  bool operator==(const RequestOptions&) const = default;
  RECORD_FIELDS(RequestOptions, FIELD(Reset));
};

// Addr "/" ContainerID.
inline std::string CreateDeviceMonitorOptionKey(const std::string& addr,
                                                const std::string& container_id) {
  return addr + "/" + container_id;
}

struct DeviceMonitorOption {
  std::string Addr;
  std::string ContainerID;
  bool Force = false;
  bool DeviceLogging = false;
  std::vector<tag::TagDetail> Tags;
  std::vector<std::string> ChangeRequestIDs;
  std::string ChangeValidationType;

  std::string GetKey() const { return CreateDeviceMonitorOptionKey(Addr, ContainerID); }
  void Merge(const DeviceMonitorOption& other);

  bool operator==(const DeviceMonitorOption&) const = default;
  RECORD_FIELDS(DeviceMonitorOption, FIELD(Addr), FIELD(ContainerID), FIELD(Force),
                FIELD(DeviceLogging), FIELD(Tags), FIELD(ChangeRequestIDs),
                FIELD(ChangeValidationType));
};

struct MsgGetMonitorConfig {
  config::RequestOptions RequestOptions;
  std::vector<DeviceMonitorOption> DeviceOptions;

  void Merge(const config::RequestOptions& other) { RequestOptions.Merge(other); }
  bool HasForce() const;
  std::string GetPersistKey() const { return {}; }

  bool operator==(const MsgGetMonitorConfig&) const = default;
  RECORD_FIELDS(MsgGetMonitorConfig, EMBED(RequestOptions), FIELD(DeviceOptions));
};

}  // namespace internal::messagetypes::dispatch::config
