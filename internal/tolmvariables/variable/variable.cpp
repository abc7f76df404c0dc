#include "internal/tolmvariables/variable/variable.h"

#include "library/clock/time.h"

namespace internal::tolmvariables::variable {

std::string GetDateValueAt(std::string_view key, std::time_t now) {
  const bool local = key.ends_with("_local");
  if (local) key.remove_suffix(6);
  library::clock::Time t = library::clock::Time::FromUnix(now, 0);
  // The host's zone, by its short name ("EST"); UTC is named so.
  if (local) t = t.Local();
  if (key == "date") return t.Format("2006-01-02");
  if (key == "time") return t.Format("15:04:05");
  if (key == "datetime") return t.Format("2006-01-02 15:04:05");
  if (key == "unixdate") return t.Format("Mon Jan _2 15:04:05 MST 2006");
  if (key == "date_time") return t.Format("2006-01-02_15:04:05");
  // RFC 3339 to the second: "Z" for a zero offset, else the sign, hours, ":" and minutes.
  if (key == "timestamp") return t.Format(library::clock::kRFC3339);
  return {};
}

std::string GetDateValue(std::string_view key) { return GetDateValueAt(key, std::time(nullptr)); }

}  // namespace internal::tolmvariables::variable
