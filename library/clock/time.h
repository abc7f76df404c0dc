// Wall-clock instants with a zone, and durations with their usual text form.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace library::clock {

using Duration = std::chrono::nanoseconds;

// "1h2m3.5s", "1.5s", "150ms", "2µs", "3ns", "0s"; negative values start with "-".
std::string DurationString(Duration d);

// Layouts for Time::Format, written in the reference-time notation
// (Mon Jan 2 15:04:05 MST 2006).
inline constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";
inline constexpr std::string_view kRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";
inline constexpr std::string_view kDefaultLayout = "2006-01-02 15:04:05.999999999 -0700 MST";

// An instant with the zone it is shown in. The zero value is 0001-01-01 00:00:00 UTC.
// The fields are what a binary encoding of a time carries; keep nsec in [0, 1e9).
struct Time {
  int64_t sec = 0;     // seconds since 0001-01-01 00:00:00 UTC
  int32_t nsec = 0;    // nanoseconds within the second
  int32_t offset = 0;  // zone offset, seconds east of UTC
  std::string zone;    // zone abbreviation; empty with offset 0 means UTC, and any other
                       // zone of offset 0 (a fixed zone, the host's zone on a host on UTC)
                       // has a name: "UTC" or "GMT" as the host names it, "+0000" unnamed

  static Time FromUnix(int64_t unix_sec, int64_t nsec);  // in UTC

  bool IsZero() const { return sec == 0 && nsec == 0; }
  int64_t Unix() const;
  int64_t UnixNano() const;  // wraps outside the years 1678..2262, as the reference does

  Time UTC() const;
  Time Local() const;                                   // host zone
  Time In(int32_t offset_sec, std::string name) const;  // In(0, "") is UTC

  Time Add(Duration d) const;
  Duration Sub(const Time& other) const;  // saturates at the Duration limits

  bool Before(const Time& o) const { return sec < o.sec || (sec == o.sec && nsec < o.nsec); }
  bool After(const Time& o) const { return o.Before(*this); }
  bool Equal(const Time& o) const { return sec == o.sec && nsec == o.nsec; }
  bool operator==(const Time&) const = default;  // all fields, zone included

  // On the wall clock of the time's own zone.
  int Year() const;
  int Month() const;  // 1..12
  int Day() const;
  int Hour() const;
  int Minute() const;
  int Second() const;
  int Nanosecond() const { return nsec; }
  int Weekday() const;  // 0 = Sunday
  int YearDay() const;  // 1..366

  // "2006-01-02 15:04:05.999999999 -0700 MST".
  std::string String() const;
  // Tokens: 2006 06 01 1 Jan January 02 2 _2 002 15 03 3 04 4 05 5 PM pm Mon Monday MST
  // -0700 -07:00 -07 -070000 -07:00:00 Z0700 Z07:00 Z07 Z070000 Z07:00:00 and fractions
  // .000 / .999 (or with ','); everything else is copied.
  std::string Format(std::string_view layout) const;
};

// Parses "2006-01-02T15:04:05Z07:00" with an optional fraction of any length after the
// seconds. The error text says what is wrong.
std::expected<Time, std::string> ParseRFC3339(std::string_view text);

// Parses text by a layout in the reference-time notation of Format (the same elements, plus
// "__2" for a blank-padded day of the year). Elements left out take year 0, January, day 1
// and midnight; a time without a zone is in UTC, and a zone abbreviation without an offset
// (other than "UTC") is kept as the zone's name with offset 0. A run of blanks in the layout
// matches one or more blanks in the text; a fraction after the seconds is read even where the
// layout gives none. The error text names what could not be read.
std::expected<Time, std::string> Parse(std::string_view layout, std::string_view text);

}  // namespace library::clock
