#include "internal/messagetypes/dispatch/config/config.h"

namespace internal::messagetypes::dispatch::config {

void DeviceMonitorOption::Merge(const DeviceMonitorOption& other) {
  Force = Force || other.Force;
  DeviceLogging = DeviceLogging || other.DeviceLogging;
  Tags.insert(Tags.end(), other.Tags.begin(), other.Tags.end());
  ChangeRequestIDs.insert(ChangeRequestIDs.end(), other.ChangeRequestIDs.begin(),
                          other.ChangeRequestIDs.end());
  if (!other.ChangeValidationType.empty()) ChangeValidationType = other.ChangeValidationType;
}

bool MsgGetMonitorConfig::HasForce() const {
  for (const auto& o : DeviceOptions) {
    if (o.Force) return true;
  }
  return false;
}

}  // namespace internal::messagetypes::dispatch::config
