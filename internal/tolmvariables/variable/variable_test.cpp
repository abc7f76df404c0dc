#include "internal/tolmvariables/variable/variable.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace internal::tolmvariables::variable {
namespace {

TEST(GetDateValueTest, Keys) {
  setenv("TZ", "EST5EDT", 1);
  tzset();
  const std::time_t t = 1700000000;  // 2023-11-14 22:13:20 UTC, 17:13:20 in New York
  struct Case {
    const char *key, *want;
  } cases[] = {
      {"date", "2023-11-14"},
      {"time", "22:13:20"},
      {"datetime", "2023-11-14 22:13:20"},
      {"unixdate", "Tue Nov 14 22:13:20 UTC 2023"},
      {"date_time", "2023-11-14_22:13:20"},
      {"timestamp", "2023-11-14T22:13:20Z"},
      {"date_local", "2023-11-14"},
      {"time_local", "17:13:20"},
      {"unixdate_local", "Tue Nov 14 17:13:20 EST 2023"},
      {"timestamp_local", "2023-11-14T17:13:20-05:00"},
      {"week", ""},
      {"DATE", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetDateValueAt(c.key, t), c.want) << c.key;
  EXPECT_EQ(GetDateValueAt("unixdate", 1699000000), "Fri Nov  3 08:26:40 UTC 2023");
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace internal::tolmvariables::variable
