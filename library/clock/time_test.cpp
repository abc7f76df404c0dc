#include "library/clock/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <random>

namespace library::clock {
namespace {

using namespace std::chrono_literals;

TEST(DurationString, MatchesReferenceForm) {
  const struct {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {-1, "-1ns"},
      {1100, "1.1µs"},
      {2000, "2µs"},
      {2200'000, "2.2ms"},
      {150'000'000, "150ms"},
      {1'500'000'000, "1.5s"},
      {3'300'000'000, "3.3s"},
      {90'500'000'000, "1m30.5s"},
      {245'001'000'000, "4m5.001s"},
      {3'600'000'000'000, "1h0m0s"},
      {3'723'500'000'000, "1h2m3.5s"},
      {480'000'000'001, "8m0.000000001s"},
      {-1'500'000'000, "-1.5s"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationString(Duration(c.ns)), c.want) << c.ns;
}

// Mon Jan 2 15:04:05.123456789 MST 2006, the reference time itself.
Time Reference() { return Time::FromUnix(1136239445, 123456789).In(-7 * 3600, "MST"); }

TEST(Time, ZeroValue) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.String(), "0001-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(zero.Year(), 1);
  EXPECT_EQ(zero.Unix(), -62135596800);
  EXPECT_FALSE(Time::FromUnix(0, 0).IsZero());
  EXPECT_EQ(Time::FromUnix(0, 0).String(), "1970-01-01 00:00:00 +0000 UTC");
}

// Times at the ends of the int64 range (a decoded time may hold any seconds) wrap as Go's do; the
// figures are Go's own.
TEST(Time, ExtremeSecondsWrapAsInGo) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const Time a = Time::FromUnix(kMax, 0);
  const Time b = Time::FromUnix(kMin, 0);
  EXPECT_EQ(a.Unix(), kMax);
  EXPECT_EQ(b.Unix(), kMin);
  EXPECT_EQ(a.Add(std::chrono::hours(1)).Unix(), -9223372036854772209);
  EXPECT_EQ(b.Add(-std::chrono::hours(1)).Unix(), 9223372036854772208);
  EXPECT_EQ(a.Sub(b).count(), -1000000000);
  EXPECT_EQ(b.Sub(a).count(), 1000000000);
  const Time n = Time::FromUnix(0, kMin);
  EXPECT_EQ(n.Unix(), -9223372037);
  EXPECT_EQ(n.Nanosecond(), 145224192);
  EXPECT_EQ(Time::FromUnix(kMax, 999999999).Add(std::chrono::nanoseconds(1)).Unix(), kMin);
  EXPECT_FALSE(a.String().empty());
  EXPECT_FALSE(b.In(3600, "X").String().empty());
}

TEST(Time, StringForms) {
  EXPECT_EQ(Reference().String(), "2006-01-02 15:04:05.123456789 -0700 MST");
  EXPECT_EQ(Time::FromUnix(1136239445, 120000000).In(-7 * 3600, "").String(),
            "2006-01-02 15:04:05.12 -0700 -0700");
  EXPECT_EQ(Time::FromUnix(1257894000, 0).String(), "2009-11-10 23:00:00 +0000 UTC");
  EXPECT_EQ(Time::FromUnix(1257894000, 0).In(5 * 3600 + 1800, "IST").String(),
            "2009-11-11 04:30:00 +0530 IST");
}

TEST(Time, FormatLayouts) {
  const Time ref = Reference();
  const Time utc = ref.UTC();
  const struct {
    const Time& t;
    std::string_view layout;
    const char* want;
  } cases[] = {
      {ref, kRFC3339, "2006-01-02T15:04:05-07:00"},
      {ref, kRFC3339Nano, "2006-01-02T15:04:05.123456789-07:00"},
      {utc, kRFC3339, "2006-01-02T22:04:05Z"},
      {ref, "2006/01/02 15:04:05.000", "2006/01/02 15:04:05.123"},
      {ref, "15:04:05,000000", "15:04:05,123456"},
      {ref, "Mon Jan _2 15:04:05 2006", "Mon Jan  2 15:04:05 2006"},
      {ref, "Monday, 02-Jan-06 15:04:05 MST", "Monday, 02-Jan-06 15:04:05 MST"},
      {ref, "January 2, 2006 3:04PM pm", "January 2, 2006 3:04PM pm"},
      {ref, "03:04:05 1/2 002", "03:04:05 1/2 002"},
      {ref, "-07 -0700 -07:00:00 Z0700", "-07 -0700 -07:00:00 -0700"},
      {utc, "Z07 Z0700 Z07:00 -0700 MST", "Z Z Z +0000 UTC"},
      {ref, "_2006", "_2006"},
      {ref, "05.999", "05.123"},
      {Time::FromUnix(1136239445, 100000000), "05.999|05.000", "05.1|05.100"},
      {Time::FromUnix(1136239445, 0), "05.999|05.00", "05|05.00"},
      {ref, "literal T and .x", "literal T and .x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.t.Format(c.layout), c.want) << c.layout;
}

TEST(Time, WallClockMatchesLibc) {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<int64_t> dist(-62135596800, 253402300799);  // years 1..9999
  for (int i = 0; i < 20000; ++i) {
    const int64_t s = i < 3 ? std::array<int64_t, 3>{-62135596800, 0, 951782400}[i] : dist(rng);
    const time_t tt = static_cast<time_t>(s);
    struct tm tm {};
    ASSERT_NE(gmtime_r(&tt, &tm), nullptr);
    const Time t = Time::FromUnix(s, 0);
    ASSERT_EQ(t.Year(), tm.tm_year + 1900) << s;
    ASSERT_EQ(t.Month(), tm.tm_mon + 1) << s;
    ASSERT_EQ(t.Day(), tm.tm_mday) << s;
    ASSERT_EQ(t.Hour(), tm.tm_hour) << s;
    ASSERT_EQ(t.Minute(), tm.tm_min) << s;
    ASSERT_EQ(t.Second(), tm.tm_sec) << s;
    ASSERT_EQ(t.Weekday(), tm.tm_wday) << s;
    ASSERT_EQ(t.YearDay(), tm.tm_yday + 1) << s;
    ASSERT_EQ(t.Unix(), s);
  }
}

TEST(Time, LocalUsesHostZone) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", "ABC-3", 1);
  tzset();
  const Time t = Time::FromUnix(0, 5).Local();
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_EQ(t.offset, 3 * 3600);
  EXPECT_EQ(t.zone, "ABC");
  EXPECT_EQ(t.Hour(), 3);
  EXPECT_EQ(t.Unix(), 0);
  EXPECT_EQ(t.String(), "1970-01-01 03:00:00.000000005 +0300 ABC");
}

TEST(Time, ArithmeticAndComparison) {
  const Time a = Time::FromUnix(100, 900'000'000);
  const Time b = a.Add(200ms);
  EXPECT_EQ(b.Unix(), 101);
  EXPECT_EQ(b.nsec, 100'000'000);
  EXPECT_EQ(b.Add(-200ms), a);
  EXPECT_EQ(a.Add(-1'950ms).Unix(), 98);
  EXPECT_EQ(a.Add(-1'950ms).nsec, 950'000'000);
  EXPECT_EQ(b.Sub(a), 200ms);
  EXPECT_EQ(a.Sub(b), -200ms);
  EXPECT_TRUE(a.Before(b));
  EXPECT_TRUE(b.After(a));
  EXPECT_EQ(Time::FromUnix(5, -1), Time::FromUnix(4, 999'999'999));
  EXPECT_EQ(Time::FromUnix(1, 1234), a.UTC().Add(Time::FromUnix(1, 1234).Sub(a)));

  // The same instant shown in two zones: equal as instants, not as values.
  const Time in_zone = a.In(3600, "CET");
  EXPECT_TRUE(in_zone.Equal(a));
  EXPECT_FALSE(in_zone == a);
  EXPECT_EQ(in_zone.UTC(), a);

  EXPECT_EQ(Time{}.Sub(Time::FromUnix(0, 0).Add(Duration::max())), Duration::min());
  EXPECT_EQ(Time::FromUnix(1, 2).UnixNano(), 1'000'000'002);
}

TEST(ParseRFC3339, AcceptsValidForms) {
  auto t = ParseRFC3339("2006-01-02T15:04:05.123456789-07:00");
  ASSERT_TRUE(t.has_value()) << t.error();
  EXPECT_EQ(t->Unix(), 1136239445);
  EXPECT_EQ(t->nsec, 123456789);
  EXPECT_EQ(t->offset, -7 * 3600);
  EXPECT_EQ(t->Format(kRFC3339Nano), "2006-01-02T15:04:05.123456789-07:00");

  t = ParseRFC3339("2024-02-29T23:59:59Z");
  ASSERT_TRUE(t.has_value()) << t.error();
  EXPECT_EQ(*t, Time::FromUnix(1709251199, 0));

  t = ParseRFC3339("2024-02-29T10:00:00.5+05:30");
  ASSERT_TRUE(t.has_value()) << t.error();
  EXPECT_EQ(t->Unix(), 1709164800 + 4 * 3600 + 1800);
  EXPECT_EQ(t->nsec, 500'000'000);
  EXPECT_EQ(t->String(), "2024-02-29 10:00:00.5 +0530 +0530");

  t = ParseRFC3339("2024-01-01T00:00:00.1234567891234Z");  // extra digits are cut
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->nsec, 123456789);
}

TEST(ParseRFC3339, RejectsBadText) {
  for (const char* bad :
       {"", "2006-01-02", "2006-01-02 15:04:05Z", "2006-13-02T15:04:05Z", "2023-02-29T15:04:05Z",
        "2006-01-02T24:00:00Z", "2006-01-02T15:60:05Z", "2006-01-02T15:04:60Z",
        "2006-01-02T15:04:05", "2006-01-02T15:04:05.Z", "2006-01-02T15:04:05+0700",
        "2006-01-02T15:04:05Zjunk", "2006-01-02T15:04:05+25:00", "2006-0a-02T15:04:05Z"}) {
    auto t = ParseRFC3339(bad);
    EXPECT_FALSE(t.has_value()) << bad;
    if (!t) {
      EXPECT_NE(t.error().find(bad), std::string::npos);
    }
  }
}

TEST(ParseLayout, ReadsWhatFormatWrites) {
  const Time t = Time::FromUnix(1718000000, 123000000).In(-7 * 3600, "MST");
  for (std::string_view layout :
       {kRFC3339Nano, kDefaultLayout, std::string_view("Mon Jan _2 15:04:05.000 2006 -07:00"),
        std::string_view("Monday, 02-January-06 03:04:05.999999999PM Z0700"),
        std::string_view("2006 002 15 4 5.000000000 -070000")}) {
    auto got = Parse(layout, t.Format(layout));
    ASSERT_TRUE(got) << layout << ": " << got.error();
    EXPECT_TRUE(got->Equal(t)) << layout << ": " << got->String();
    EXPECT_EQ(got->offset, t.offset) << layout;
  }
}

TEST(ParseLayout, Cases) {
  const struct {
    const char* layout;
    const char* text;
    const char* want;  // String() of the result, or the start of the error
    bool ok;
  } cases[] = {
      // No zone: UTC; no year: year 0, as a listing without one prints.
      {"2006-01-02 15:04:05", "2024-06-10 08:30:00", "2024-06-10 08:30:00 +0000 UTC", true},
      {"Jan _2 15:04", "Feb  9 07:05", "0000-02-09 07:05:00 +0000 UTC", true},
      {"Jan _2 15:04", "feb 29 07:05", "0000-02-29 07:05:00 +0000 UTC", true},
      {"Jan 2  2006", "Mar 4 1999", "1999-03-04 00:00:00 +0000 UTC", true},
      {"2006-01-02T15:04:05Z07:00", "2024-06-10T08:30:00Z", "2024-06-10 08:30:00 +0000 UTC", true},
      {"2006-01-02 15:04:05 -0700", "2024-06-10 08:30:00 +0200", "2024-06-10 08:30:00 +0200 +0200",
       true},
      {"2006-01-02 15:04:05 MST", "2024-06-10 08:30:00 CEST", "2024-06-10 08:30:00 +0000 CEST",
       true},
      {"2006-01-02 15:04:05", "2024-06-10 08:30:00.25", "2024-06-10 08:30:00.25 +0000 UTC", true},
      {"3:04PM 01/02/06", "12:15AM 12/31/68", "2068-12-31 00:15:00 +0000 UTC", true},
      {"2006-01-02", "2023-02-29", "parsing time \"2023-02-29\": day out of range", false},
      {"2006-01-02", "2024-13-01", "parsing time \"2024-13-01\": month out of range", false},
      {"2006-01-02", "2024-01-02x", "parsing time \"2024-01-02x\": extra text", false},
      {"2006-01-02 15:04", "2024-01-02 25:00", "parsing time \"2024-01-02 25:00\": hour", false},
      {"2006-01-02", "24-01-02",
       "parsing time \"24-01-02\" as \"2006-01-02\": cannot parse \"24-01-02\" as \"2006\"", false},
      {"Jan 2", "Foo 2", "parsing time \"Foo 2\" as \"Jan 2\": cannot parse", false},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.layout, c.text);
    if (c.ok) {
      ASSERT_TRUE(got) << c.layout << " " << c.text << ": " << got.error();
      EXPECT_EQ(got->String(), c.want) << c.layout << " " << c.text;
    } else {
      ASSERT_FALSE(got) << c.layout << " " << c.text << ": " << got->String();
      EXPECT_EQ(got.error().rfind(c.want, 0), 0u) << got.error();
    }
  }
}

}  // namespace
}  // namespace library::clock
