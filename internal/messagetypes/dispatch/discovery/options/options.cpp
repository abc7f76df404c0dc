#include "internal/messagetypes/dispatch/discovery/options/options.h"

#include <algorithm>
#include <set>

#include "library/stringconv/stringconv.h"

namespace internal::messagetypes::dispatch::discovery::options {
DeviceTags& DeviceTags::PutDeviceTags(const std::string& addr, const std::string& container_id,
                                      const std::string& tags) {
  (*this)[addr + "#" + container_id] = tags;
  return *this;
}

void MsgDeviceValidationOptions::MergeValidationOption(const MsgDeviceValidationOptions& other) {
  Interval = std::max(Interval, other.Interval);
  Force = Force || other.Force;
  DebugLogging = DebugLogging || other.DebugLogging;
  Tags.insert(Tags.end(), other.Tags.begin(), other.Tags.end());
  for (const auto& [k, v] : other.DeviceTags) DeviceTags[k] = v;
}

std::vector<std::string> MsgDeviceValidationOptions::GetDeviceTags(
    const std::string& addr, const std::string& container_id) const {
  auto it = DeviceTags.find(addr + "#" + container_id);
  if (it == DeviceTags.end()) return {};
  return library::stringconv::SplitFields(it->second, ",");
}

}  // namespace internal::messagetypes::dispatch::discovery::options
