#include "internal/tolmvariables/variable/variable.h"

#include <cstdio>
#include <cstdlib>

namespace internal::tolmvariables::variable {

namespace {

std::string Strftime(const char* layout, const std::tm& tm) {
  char buf[128];
  const std::size_t n = std::strftime(buf, sizeof buf, layout, &tm);
  return std::string(buf, n);
}

// RFC 3339 to the second: "Z" for a zero offset, else the sign, hours, ":" and minutes.
std::string Timestamp(const std::tm& tm, long offset) {
  std::string out = Strftime("%Y-%m-%dT%H:%M:%S", tm);
  if (offset == 0) return out + "Z";
  char zone[48];
  const long abs = std::labs(offset) / 60;
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', abs / 60, abs % 60);
  return out + zone;
}

}  // namespace

std::string GetDateValueAt(std::string_view key, std::time_t now) {
  const bool local = key.ends_with("_local");
  if (local) key.remove_suffix(6);
  std::tm tm{};
  if (local) {
    localtime_r(&now, &tm);
  } else {
    gmtime_r(&now, &tm);
    tm.tm_zone = "UTC";  // the C library names it GMT
  }
  if (key == "date") return Strftime("%Y-%m-%d", tm);
  if (key == "time") return Strftime("%H:%M:%S", tm);
  if (key == "datetime") return Strftime("%Y-%m-%d %H:%M:%S", tm);
  if (key == "unixdate") return Strftime("%a %b %e %H:%M:%S %Z %Y", tm);
  if (key == "date_time") return Strftime("%Y-%m-%d_%H:%M:%S", tm);
  if (key == "timestamp") return Timestamp(tm, local ? tm.tm_gmtoff : 0);
  return {};
}

std::string GetDateValue(std::string_view key) { return GetDateValueAt(key, std::time(nullptr)); }

}  // namespace internal::tolmvariables::variable
