#include "internal/messagetypes/dispatch/discovery/options/options.h"

#include <algorithm>
#include <set>

namespace internal::messagetypes::dispatch::discovery::options {
namespace {

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace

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
  std::vector<std::string> out;
  auto it = DeviceTags.find(addr + "#" + container_id);
  if (it == DeviceTags.end()) return out;
  std::string_view text = Trim(it->second);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = Trim(text.substr(start, end - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = end + 1;
  }
  return out;
}

}  // namespace internal::messagetypes::dispatch::discovery::options
