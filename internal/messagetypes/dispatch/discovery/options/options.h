// Options that travel with every validation request and result.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/messagetypes/configservice/monitorconfig/monitorconfig.h"
#include "internal/messagetypes/tag/tag.h"
#include "library/clock/time.h"
#include "library/record/record.h"

namespace internal::messagetypes::dispatch::discovery::options {

// Device key (address "#" container id) to the device's tag names joined with ",".
struct DeviceTags : std::map<std::string, std::string> {
  using std::map<std::string, std::string>::map;
  // Stores the entry under address "#" container id and gives the map.
  DeviceTags& PutDeviceTags(const std::string& addr, const std::string& container_id,
                            const std::string& tags);
};

struct MsgDeviceValidationOptions {
  library::clock::Duration Interval{0};
  bool Force = false;
  bool DebugLogging = false;
  std::vector<tag::TagDetail> Tags;
  options::DeviceTags DeviceTags;
  std::vector<std::string> ChangeRequestIDs;
  std::string ChangeValidationType;
  std::set<std::string> CompletedNameOwners;
  configservice::monitorconfig::MonitorConfigVars Vars;
  bool AllowAlreadyManaged = false;

  // Larger interval, either force or debug flag, the other's tags appended and its device tags
  // written over this one's.
  void MergeValidationOption(const MsgDeviceValidationOptions& other);
  // The tag names stored for the device, trimmed, without empty names.
  std::vector<std::string> GetDeviceTags(const std::string& addr,
                                         const std::string& container_id) const;

  bool operator==(const MsgDeviceValidationOptions&) const = default;
  RECORD_FIELDS(MsgDeviceValidationOptions, FIELD(Interval), FIELD(Force), FIELD(DebugLogging),
                FIELD(Tags), FIELD(DeviceTags), FIELD(ChangeRequestIDs),
                FIELD(ChangeValidationType), FIELD(CompletedNameOwners), FIELD(Vars),
                FIELD(AllowAlreadyManaged));
};

struct MsgExecuteAutomationOptions {
  bool DebugLogging = false;
  bool operator==(const MsgExecuteAutomationOptions&) const = default;
  RECORD_FIELDS(MsgExecuteAutomationOptions, FIELD(DebugLogging));
};

}  // namespace internal::messagetypes::dispatch::discovery::options
