// A monitoring job as configured, and its variables.
#pragma once

#include <map>
#include <string>

#include "internal/messagetypes/pending/pending.h"
#include "library/clock/time.h"
#include "library/record/record.h"

namespace internal::messagetypes::configservice::monitorconfig {

using library::record::kOmitEmpty;
using pending::EncryptedString;

struct MonitorConfigVars {
  std::map<std::string, EncryptedString> ConfigMap_flat;
  std::map<std::string, EncryptedString> RepoMap_flat;
  std::map<std::string, std::string> EnvMap_flat;
  std::map<std::string, std::string> ProcessMap_flat;

  // Whether the config, environment or process map has an entry.
  bool HasVars() const {
    return !ConfigMap_flat.empty() || !EnvMap_flat.empty() || !ProcessMap_flat.empty();
  }
  bool operator==(const MonitorConfigVars&) const = default;
  RECORD_FIELDS(MonitorConfigVars, FIELD(ConfigMap_flat, kOmitEmpty),
                FIELD(RepoMap_flat, kOmitEmpty), FIELD(EnvMap_flat, kOmitEmpty),
                FIELD(ProcessMap_flat, kOmitEmpty));
};

// The key of a ProcessMap_flat entry.
inline std::string CreateProcessMapKey(const std::string& a, const std::string& b,
                                       const std::string& c) {
  return a + "#" + b + "#" + c;
}

struct MonitorConfig {
  std::string MonitorID;
  library::clock::Time UpdatedAt;
  library::clock::Time StartAt;
  library::clock::Duration Interval{0};
  std::string ServiceID;
  std::string DeviceID;
  std::string AccessID;
  MonitorConfigVars Vars;

  std::string GetKey() const { return DeviceID + "#" + ServiceID + "#" + AccessID; }

  bool operator==(const MonitorConfig&) const = default;
  RECORD_FIELDS(MonitorConfig, FIELD(MonitorID), FIELD(UpdatedAt), FIELD(StartAt), FIELD(Interval),
                FIELD(ServiceID), FIELD(DeviceID), FIELD(AccessID), FIELD(Vars));
};

}  // namespace internal::messagetypes::configservice::monitorconfig
