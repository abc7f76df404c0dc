// A collector's state.
#pragma once

#include <string>
#include <utility>

namespace internal::messagetypes::collectorstatus {

// On the wire a plain text.
struct CollectorStatus : std::string {
  using std::string::string;
  CollectorStatus() = default;
  CollectorStatus(std::string s) : std::string(std::move(s)) {}
  // False for "offline", "shutdown" and "error".
  bool IsOnline() const { return *this != "offline" && *this != "shutdown" && *this != "error"; }
};

using APIStatusType = std::string;

}  // namespace internal::messagetypes::collectorstatus
