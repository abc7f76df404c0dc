// The values of the "date" variables.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace internal::tolmvariables::variable {

// The date key's text for the current time: "date", "time", "datetime", "unixdate",
// "date_time", "timestamp" in UTC, the same keys ending in "_local" in the host's zone; any
// other key gives the empty text.
std::string GetDateValue(std::string_view key);
// The same for a given moment.
std::string GetDateValueAt(std::string_view key, std::time_t now);

}  // namespace internal::tolmvariables::variable
