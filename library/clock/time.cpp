#include "library/clock/time.h"

#include <cctype>
#include <ctime>
#include <limits>
#include <optional>

#include "library/format/format.h"

namespace library::clock {
namespace {

constexpr int64_t kNanosPerSec = 1'000'000'000;
constexpr int64_t kSecsPerDay = 86400;
// Seconds from 0001-01-01 to 1970-01-01.
constexpr int64_t kUnixToInternal = 719162 * kSecsPerDay;

constexpr const char* kMonthNames[] = {"January",   "February", "March",    "April",
                                       "May",       "June",     "July",     "August",
                                       "September", "October",  "November", "December"};
constexpr const char* kDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Seconds wrap around at the ends of the int64 range, as Go's do, instead of overflowing: a time
// decoded from the wire may hold any value.
int64_t WrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  int month;
  int day;
};

Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), static_cast<int>(m), static_cast<int>(d)};
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int DaysIn(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Broken-down wall clock of a time in its own zone.
struct Wall {
  int64_t year;
  int month, day, hour, min, sec, weekday, yday;
};

Wall WallOf(const Time& t) {
  const int64_t local = WrapAdd(t.sec, t.offset);
  const int64_t days = FloorDiv(local, kSecsPerDay);
  const int64_t rem = local - days * kSecsPerDay;
  const int64_t unix_days = days - 719162;
  const Civil c = CivilFromDays(unix_days);
  Wall w{};
  w.year = c.year;
  w.month = c.month;
  w.day = c.day;
  w.hour = static_cast<int>(rem / 3600);
  w.min = static_cast<int>(rem / 60 % 60);
  w.sec = static_cast<int>(rem % 60);
  w.weekday = static_cast<int>(((unix_days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  w.yday = static_cast<int>(unix_days - DaysFromCivil(c.year, 1, 1)) + 1;
  return w;
}

void AppendInt(std::string& out, int64_t v, int width) {
  if (v < 0) {
    out += '-';
    v = -v;
  }
  std::string digits = std::to_string(v);
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out += digits;
}

bool IsDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

bool HasPrefix(std::string_view s, size_t i, std::string_view p) {
  return s.substr(i, p.size()) == p;
}

// Appends a zone offset: sign, hours, then minutes and seconds as asked.
void AppendOffset(std::string& out, int32_t offset, bool colon, bool minutes, bool seconds) {
  int32_t a = offset;
  out += a < 0 ? '-' : '+';
  if (a < 0) a = -a;
  AppendInt(out, a / 3600, 2);
  if (minutes) {
    if (colon) out += ':';
    AppendInt(out, a / 60 % 60, 2);
  }
  if (seconds) {
    if (colon) out += ':';
    AppendInt(out, a % 60, 2);
  }
}

}  // namespace

std::string DurationString(Duration d) { return library::format::DurationText(d); }

Time Time::FromUnix(int64_t unix_sec, int64_t nsec) {
  if (nsec < 0 || nsec >= kNanosPerSec) {
    unix_sec = WrapAdd(unix_sec, nsec / kNanosPerSec);
    nsec %= kNanosPerSec;
    if (nsec < 0) {
      nsec += kNanosPerSec;
      unix_sec = WrapAdd(unix_sec, -1);
    }
  }
  Time t;
  t.sec = WrapAdd(unix_sec, kUnixToInternal);
  t.nsec = static_cast<int32_t>(nsec);
  return t;
}

int64_t Time::Unix() const { return WrapAdd(sec, -kUnixToInternal); }

int64_t Time::UnixNano() const {
  const __int128 v = static_cast<__int128>(Unix()) * kNanosPerSec + nsec;
  return static_cast<int64_t>(static_cast<uint64_t>(v));
}

Time Time::UTC() const { return In(0, ""); }

Time Time::Local() const {
  const time_t t = static_cast<time_t>(Unix());
  struct tm tm {};
#ifdef _WIN32
  // Windows gives the local fields but neither the offset nor a short zone name.
  if (localtime_s(&tm, &t) != 0) return UTC();
  return In(static_cast<int32_t>(_mkgmtime(&tm) - t), "");
#else
  if (localtime_r(&t, &tm) == nullptr) return UTC();
  return In(static_cast<int32_t>(tm.tm_gmtoff), tm.tm_zone != nullptr ? tm.tm_zone : "");
#endif
}

Time Time::In(int32_t offset_sec, std::string name) const {
  Time t = *this;
  t.offset = offset_sec;
  t.zone = std::move(name);
  return t;
}

Time Time::Add(Duration d) const {
  Time t = *this;
  const int64_t n = d.count();
  t.sec = WrapAdd(t.sec, n / kNanosPerSec);
  int64_t ns = t.nsec + n % kNanosPerSec;
  if (ns >= kNanosPerSec) {
    t.sec = WrapAdd(t.sec, 1);
    ns -= kNanosPerSec;
  } else if (ns < 0) {
    t.sec = WrapAdd(t.sec, -1);
    ns += kNanosPerSec;
  }
  t.nsec = static_cast<int32_t>(ns);
  return t;
}

Duration Time::Sub(const Time& other) const {
  const __int128 v = (static_cast<__int128>(sec) - other.sec) * kNanosPerSec + (nsec - other.nsec);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (v > kMax) return Duration(kMax);
  if (v < kMin) return Duration(kMin);
  return Duration(static_cast<int64_t>(v));
}

int Time::Year() const { return static_cast<int>(WallOf(*this).year); }
int Time::Month() const { return WallOf(*this).month; }
int Time::Day() const { return WallOf(*this).day; }
int Time::Hour() const { return WallOf(*this).hour; }
int Time::Minute() const { return WallOf(*this).min; }
int Time::Second() const { return WallOf(*this).sec; }
int Time::Weekday() const { return WallOf(*this).weekday; }
int Time::YearDay() const { return WallOf(*this).yday; }

std::string Time::String() const { return Format(kDefaultLayout); }

std::string Time::Format(std::string_view layout) const {
  const Wall w = WallOf(*this);
  std::string out;
  out.reserve(layout.size() + 10);
  size_t i = 0;
  auto take = [&](std::string_view token) {
    if (!HasPrefix(layout, i, token)) return false;
    i += token.size();
    return true;
  };
  while (i < layout.size()) {
    const char c = layout[i];
    switch (c) {
      case 'J':
        if (take("January")) {
          out += kMonthNames[w.month - 1];
          continue;
        }
        if (take("Jan")) {
          out.append(kMonthNames[w.month - 1], 3);
          continue;
        }
        break;
      case 'M':
        if (take("Monday")) {
          out += kDayNames[w.weekday];
          continue;
        }
        if (take("Mon")) {
          out.append(kDayNames[w.weekday], 3);
          continue;
        }
        if (take("MST")) {
          if (!zone.empty()) {
            out += zone;
          } else if (offset == 0) {
            out += "UTC";
          } else {
            AppendOffset(out, offset, false, true, false);
          }
          continue;
        }
        break;
      case '0':
        if (take("002")) {
          AppendInt(out, w.yday, 3);
          continue;
        }
        if (i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          const char n = layout[i + 1];
          i += 2;
          switch (n) {
            case '1':
              AppendInt(out, w.month, 2);
              break;
            case '2':
              AppendInt(out, w.day, 2);
              break;
            case '3':
              AppendInt(out, w.hour % 12 == 0 ? 12 : w.hour % 12, 2);
              break;
            case '4':
              AppendInt(out, w.min, 2);
              break;
            case '5':
              AppendInt(out, w.sec, 2);
              break;
            case '6':
              AppendInt(out, w.year % 100 < 0 ? -(w.year % 100) : w.year % 100, 2);
              break;
          }
          continue;
        }
        break;
      case '1':
        if (take("15")) {
          AppendInt(out, w.hour, 2);
          continue;
        }
        ++i;
        AppendInt(out, w.month, 0);
        continue;
      case '2':
        if (take("2006")) {
          AppendInt(out, w.year, 4);
          continue;
        }
        ++i;
        AppendInt(out, w.day, 0);
        continue;
      case '_':
        if (take("_2")) {
          if (HasPrefix(layout, i, "006")) {  // "_2006" is a space and the year
            out += '_';
            i -= 1;
            continue;
          }
          if (w.day < 10) out += ' ';
          AppendInt(out, w.day, 0);
          continue;
        }
        break;
      case '3':
        ++i;
        AppendInt(out, w.hour % 12 == 0 ? 12 : w.hour % 12, 0);
        continue;
      case '4':
        ++i;
        AppendInt(out, w.min, 0);
        continue;
      case '5':
        ++i;
        AppendInt(out, w.sec, 0);
        continue;
      case 'P':
        if (take("PM")) {
          out += w.hour >= 12 ? "PM" : "AM";
          continue;
        }
        break;
      case 'p':
        if (take("pm")) {
          out += w.hour >= 12 ? "pm" : "am";
          continue;
        }
        break;
      case '-':
      case 'Z': {
        struct Form {
          std::string_view tail;
          bool colon, minutes, seconds;
        };
        static constexpr Form kForms[] = {{"070000", false, true, true},
                                          {"07:00:00", true, true, true},
                                          {"0700", false, true, false},
                                          {"07:00", true, true, false},
                                          {"07", false, false, false}};
        bool done = false;
        for (const Form& f : kForms) {
          if (!HasPrefix(layout.substr(i + 1), 0, f.tail)) continue;
          i += 1 + f.tail.size();
          if (c == 'Z' && offset == 0) {
            out += 'Z';
          } else {
            AppendOffset(out, offset, f.colon, f.minutes, f.seconds);
          }
          done = true;
          break;
        }
        if (done) continue;
        break;
      }
      case '.':
      case ',':
        if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          const char digit = layout[i + 1];
          size_t j = i + 1;
          while (j < layout.size() && layout[j] == digit) ++j;
          if (!IsDigit(layout, j)) {
            const int n = static_cast<int>(j - i - 1);
            std::string frac = std::to_string(nsec + kNanosPerSec).substr(1, n > 9 ? 9 : n);
            if (digit == '9') {
              while (!frac.empty() && frac.back() == '0') frac.pop_back();
              if (!frac.empty()) {
                out += c;
                out += frac;
              }
            } else {
              out += c;
              out += frac;
            }
            i = j;
            continue;
          }
        }
        break;
      default:
        break;
    }
    out += c;
    ++i;
  }
  return out;
}

std::expected<Time, std::string> ParseRFC3339(std::string_view s) {
  auto fail = [&](std::string_view what) {
    return std::unexpected("cannot parse \"" + std::string(s) +
                           "\" as RFC 3339 time: " + std::string(what));
  };
  auto num = [&](size_t at, size_t len, int& v) {
    if (at + len > s.size()) return false;
    v = 0;
    for (size_t k = at; k < at + len; ++k) {
      if (!IsDigit(s, k)) return false;
      v = v * 10 + (s[k] - '0');
    }
    return true;
  };
  int year, month, day, hour, min, sec;
  if (!num(0, 4, year) || s.size() < 19 || s[4] != '-' || !num(5, 2, month) || s[7] != '-' ||
      !num(8, 2, day) || s[10] != 'T' || !num(11, 2, hour) || s[13] != ':' || !num(14, 2, min) ||
      s[16] != ':' || !num(17, 2, sec)) {
    return fail("want the form 2006-01-02T15:04:05Z07:00");
  }
  if (month < 1 || month > 12) return fail("month out of range");
  if (day < 1 || day > DaysIn(year, month)) return fail("day out of range");
  if (hour > 23) return fail("hour out of range");
  if (min > 59) return fail("minute out of range");
  if (sec > 59) return fail("second out of range");
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
    size_t j = i + 1;
    int digits = 0;
    while (IsDigit(s, j)) {
      if (digits < 9) {
        nanos = nanos * 10 + (s[j] - '0');
        ++digits;
      }
      ++j;
    }
    if (j == i + 1) return fail("fraction without digits");
    for (; digits < 9; ++digits) nanos *= 10;
    i = j;
  }
  int32_t offset = 0;
  if (i < s.size() && s[i] == 'Z') {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om)) {
      return fail("bad zone offset");
    }
    if (oh > 23 || om > 59) return fail("zone offset out of range");
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return fail("missing zone");
  }
  if (i != s.size()) return fail("extra text after the time");
  const int64_t local =
      DaysFromCivil(year, month, day) * kSecsPerDay + hour * 3600 + min * 60 + sec;
  Time t = Time::FromUnix(local - offset, nanos);
  t.offset = offset;
  return t;
}

namespace {

// The elements of a layout that Parse reads; anything else is literal text.
enum class Std {
  kNone,
  kLongMonth,     // January
  kMonth,         // Jan
  kNumMonth,      // 1
  kZeroMonth,     // 01
  kLongWeekDay,   // Monday
  kWeekDay,       // Mon
  kDay,           // 2
  kUnderDay,      // _2
  kZeroDay,       // 02
  kUnderYearDay,  // __2
  kZeroYearDay,   // 002
  kHour,          // 15
  kHour12,        // 3
  kZeroHour12,    // 03
  kMinute,        // 4
  kZeroMinute,    // 04
  kSecond,        // 5
  kZeroSecond,    // 05
  kLongYear,      // 2006
  kYear,          // 06
  kPM,            // PM
  kpm,            // pm
  kTZ,            // MST
  kISO8601TZ,     // Z0700
  kISO8601SecondsTZ,
  kISO8601ShortTZ,
  kISO8601ColonTZ,
  kISO8601ColonSecondsTZ,
  kNumTZ,  // -0700
  kNumSecondsTz,
  kNumShortTZ,
  kNumColonTZ,
  kNumColonSecondsTZ,
  kFracSecond0,  // .000 (digits: the run's length)
  kFracSecond9,  // .999
};

struct StdChunk {
  size_t at = 0;   // where the element starts (the layout's size when there is none)
  size_t len = 0;  // its length
  Std std = Std::kNone;
};

// The first element of layout at or after i.
StdChunk NextStd(std::string_view layout, size_t i) {
  auto is = [&](size_t at, std::string_view p) { return HasPrefix(layout, at, p); };
  for (; i < layout.size(); ++i) {
    const char c = layout[i];
    switch (c) {
      case 'J':
        if (is(i, "January")) return {i, 7, Std::kLongMonth};
        if (is(i, "Jan")) return {i, 3, Std::kMonth};
        break;
      case 'M':
        if (is(i, "Monday")) return {i, 6, Std::kLongWeekDay};
        if (is(i, "Mon")) return {i, 3, Std::kWeekDay};
        if (is(i, "MST")) return {i, 3, Std::kTZ};
        break;
      case '0':
        if (i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          static constexpr Std k0x[] = {Std::kZeroMonth,  Std::kZeroDay,    Std::kZeroHour12,
                                        Std::kZeroMinute, Std::kZeroSecond, Std::kYear};
          return {i, 2, k0x[layout[i + 1] - '1']};
        }
        if (is(i, "002")) return {i, 3, Std::kZeroYearDay};
        break;
      case '1':
        if (is(i, "15")) return {i, 2, Std::kHour};
        return {i, 1, Std::kNumMonth};
      case '2':
        if (is(i, "2006")) return {i, 4, Std::kLongYear};
        return {i, 1, Std::kDay};
      case '_':
        if (is(i, "_2")) {
          if (is(i + 1, "2006")) return {i + 1, 4, Std::kLongYear};  // "_" is literal
          return {i, 2, Std::kUnderDay};
        }
        if (is(i, "__2")) return {i, 3, Std::kUnderYearDay};
        break;
      case '3':
        return {i, 1, Std::kHour12};
      case '4':
        return {i, 1, Std::kMinute};
      case '5':
        return {i, 1, Std::kSecond};
      case 'P':
        if (is(i, "PM")) return {i, 2, Std::kPM};
        break;
      case 'p':
        if (is(i, "pm")) return {i, 2, Std::kpm};
        break;
      case '-':
        if (is(i, "-070000")) return {i, 7, Std::kNumSecondsTz};
        if (is(i, "-07:00:00")) return {i, 9, Std::kNumColonSecondsTZ};
        if (is(i, "-0700")) return {i, 5, Std::kNumTZ};
        if (is(i, "-07:00")) return {i, 6, Std::kNumColonTZ};
        if (is(i, "-07")) return {i, 3, Std::kNumShortTZ};
        break;
      case 'Z':
        if (is(i, "Z070000")) return {i, 7, Std::kISO8601SecondsTZ};
        if (is(i, "Z07:00:00")) return {i, 9, Std::kISO8601ColonSecondsTZ};
        if (is(i, "Z0700")) return {i, 5, Std::kISO8601TZ};
        if (is(i, "Z07:00")) return {i, 6, Std::kISO8601ColonTZ};
        if (is(i, "Z07")) return {i, 3, Std::kISO8601ShortTZ};
        break;
      case '.':
      case ',':
        if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          const char d = layout[i + 1];
          size_t j = i + 1;
          while (j < layout.size() && layout[j] == d) ++j;
          if (!IsDigit(layout, j)) {
            return {i, j - i, d == '0' ? Std::kFracSecond0 : Std::kFracSecond9};
          }
        }
        break;
      default:
        break;
    }
  }
  return {layout.size(), 0, Std::kNone};
}

bool IsSpace(char c) { return c == ' '; }

// Matches the literal text prefix at the start of value: a run of blanks in the layout matches
// a run of one or more blanks in the text. The rest of the text, or nothing on a mismatch.
std::optional<std::string_view> SkipLiteral(std::string_view value, std::string_view prefix) {
  while (!prefix.empty()) {
    if (IsSpace(prefix[0])) {
      if (value.empty() || !IsSpace(value[0])) return std::nullopt;
      while (!prefix.empty() && IsSpace(prefix[0])) prefix.remove_prefix(1);
      while (!value.empty() && IsSpace(value[0])) value.remove_prefix(1);
      continue;
    }
    if (value.empty() || value[0] != prefix[0]) return std::nullopt;
    value.remove_prefix(1);
    prefix.remove_prefix(1);
  }
  return value;
}

// One or two digits (exactly two when fixed).
bool GetNum(std::string_view& s, bool fixed, int& v) {
  if (!IsDigit(s, 0)) return false;
  if (!IsDigit(s, 1)) {
    if (fixed) return false;
    v = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  v = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// Exactly n digits.
bool GetDigits(std::string_view& s, size_t n, int& v) {
  if (s.size() < n) return false;
  v = 0;
  for (size_t k = 0; k < n; ++k) {
    if (!IsDigit(s, k)) return false;
    v = v * 10 + (s[k] - '0');
  }
  s.remove_prefix(n);
  return true;
}

// The index of the name that begins s, compared without regard to ASCII case.
int LookupName(std::string_view& s, const char* const* names, int count, size_t len) {
  for (int k = 0; k < count; ++k) {
    const std::string_view name =
        len == 0 ? std::string_view(names[k]) : std::string_view(names[k]).substr(0, len);
    if (s.size() < name.size()) continue;
    bool same = true;
    for (size_t j = 0; j < name.size() && same; ++j) {
      same = std::tolower(static_cast<unsigned char>(s[j])) ==
             std::tolower(static_cast<unsigned char>(name[j]));
    }
    if (same) {
      s.remove_prefix(name.size());
      return k;
    }
  }
  return -1;
}

// A fraction of a second: the separator and digits; nanoseconds of the first nine.
bool GetFraction(std::string_view& s, size_t min_digits, size_t max_digits, int64_t& nanos) {
  if (s.empty() || (s[0] != '.' && s[0] != ',')) return false;
  size_t j = 1;
  while (j < s.size() && IsDigit(s, j) && (max_digits == 0 || j <= max_digits)) ++j;
  if (j - 1 < min_digits || j == 1) return false;
  nanos = 0;
  size_t digits = 0;
  for (size_t k = 1; k < j; ++k) {
    if (digits == 9) break;
    nanos = nanos * 10 + (s[k] - '0');
    ++digits;
  }
  for (; digits < 9; ++digits) nanos *= 10;
  s.remove_prefix(j);
  return true;
}

}  // namespace

std::expected<Time, std::string> Parse(std::string_view layout, std::string_view text) {
  const std::string_view all_layout = layout;
  const std::string_view all_text = text;
  auto fail = [&](std::string_view elem, std::string_view rest, std::string_view msg = {}) {
    std::string out = "parsing time \"" + std::string(all_text) + "\"";
    if (!msg.empty()) return std::unexpected(out + std::string(msg));
    return std::unexpected(out + " as \"" + std::string(all_layout) + "\": cannot parse \"" +
                           std::string(rest) + "\" as \"" + std::string(elem) + "\"");
  };
  int64_t year = 0;
  int month = -1, day = -1, yday = -1, hour = 0, min = 0, sec = 0;
  int64_t nanos = 0;
  bool pm = false, am = false, has_offset = false;
  int32_t offset = 0;
  std::string zone;
  std::string_view value = text;
  while (true) {
    const StdChunk c = NextStd(layout, 0);
    const std::string_view prefix = layout.substr(0, c.at);
    auto rest = SkipLiteral(value, prefix);
    if (!rest) return fail(prefix, value);
    value = *rest;
    if (c.std == Std::kNone) {
      if (!value.empty()) {
        return fail({}, {}, ": extra text: \"" + std::string(value) + "\"");
      }
      break;
    }
    const std::string_view elem = layout.substr(c.at, c.len);
    layout.remove_prefix(c.at + c.len);
    const std::string_view before = value;
    const char* range = nullptr;
    bool ok = true;
    int v = 0;
    switch (c.std) {
      case Std::kYear:
        ok = GetDigits(value, 2, v);
        year = v >= 69 ? 1900 + v : 2000 + v;
        break;
      case Std::kLongYear:
        ok = GetDigits(value, 4, v);
        year = v;
        break;
      case Std::kMonth:
      case Std::kLongMonth:
        month = LookupName(value, kMonthNames, 12, c.std == Std::kMonth ? 3 : 0) + 1;
        ok = month > 0;
        break;
      case Std::kNumMonth:
      case Std::kZeroMonth:
        ok = GetNum(value, c.std == Std::kZeroMonth, month);
        if (ok && (month < 1 || month > 12)) range = "month";
        break;
      case Std::kWeekDay:
      case Std::kLongWeekDay:
        ok = LookupName(value, kDayNames, 7, c.std == Std::kWeekDay ? 3 : 0) >= 0;
        break;
      case Std::kDay:
      case Std::kUnderDay:
      case Std::kZeroDay:
        if (c.std == Std::kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        ok = GetNum(value, c.std == Std::kZeroDay, day);
        break;
      case Std::kUnderYearDay:
      case Std::kZeroYearDay: {
        size_t blanks = 0;
        while (c.std == Std::kUnderYearDay && blanks < 2 && blanks < value.size() &&
               value[blanks] == ' ') {
          ++blanks;
        }
        value.remove_prefix(blanks);
        ok = GetDigits(value, 3 - blanks, yday);
        if (ok && (yday < 1 || yday > 366)) range = "day-of-year";
        break;
      }
      case Std::kHour:
        ok = GetNum(value, false, hour);
        if (ok && hour > 23) range = "hour";
        break;
      case Std::kHour12:
      case Std::kZeroHour12:
        ok = GetNum(value, c.std == Std::kZeroHour12, hour);
        if (ok && hour > 12) range = "hour";
        break;
      case Std::kMinute:
      case Std::kZeroMinute:
        ok = GetNum(value, c.std == Std::kZeroMinute, min);
        if (ok && min > 59) range = "minute";
        break;
      case Std::kSecond:
      case Std::kZeroSecond:
        ok = GetNum(value, c.std == Std::kZeroSecond, sec);
        if (ok && sec > 59) range = "second";
        // A fraction the layout does not give right after the seconds is read too.
        if (ok && value.size() >= 2 && (value[0] == '.' || value[0] == ',') && IsDigit(value, 1)) {
          const Std next = NextStd(layout, 0).std;
          if (NextStd(layout, 0).at == 0 &&
              (next == Std::kFracSecond0 || next == Std::kFracSecond9)) {
            break;
          }
          ok = GetFraction(value, 1, 0, nanos);
        }
        break;
      case Std::kPM:
      case Std::kpm: {
        const std::string_view p = value.substr(0, 2);
        const bool upper = c.std == Std::kPM;
        if (p == (upper ? "PM" : "pm")) {
          pm = true;
        } else if (p == (upper ? "AM" : "am")) {
          am = true;
        } else {
          ok = false;
        }
        if (ok) value.remove_prefix(2);
        break;
      }
      case Std::kISO8601TZ:
      case Std::kISO8601SecondsTZ:
      case Std::kISO8601ShortTZ:
      case Std::kISO8601ColonTZ:
      case Std::kISO8601ColonSecondsTZ:
        if (!value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          has_offset = true;
          offset = 0;
          break;
        }
        [[fallthrough]];
      case Std::kNumTZ:
      case Std::kNumSecondsTz:
      case Std::kNumShortTZ:
      case Std::kNumColonTZ:
      case Std::kNumColonSecondsTZ: {
        const bool colon = c.std == Std::kISO8601ColonTZ || c.std == Std::kNumColonTZ ||
                           c.std == Std::kISO8601ColonSecondsTZ || c.std == Std::kNumColonSecondsTZ;
        const bool short_form = c.std == Std::kISO8601ShortTZ || c.std == Std::kNumShortTZ;
        const bool seconds = c.std == Std::kISO8601SecondsTZ || c.std == Std::kNumSecondsTz ||
                             c.std == Std::kISO8601ColonSecondsTZ ||
                             c.std == Std::kNumColonSecondsTZ;
        if (value.empty() || (value[0] != '+' && value[0] != '-')) {
          ok = false;
          break;
        }
        const int sign = value[0] == '-' ? -1 : 1;
        value.remove_prefix(1);
        int hh = 0, mm = 0, ss = 0;
        ok = GetDigits(value, 2, hh);
        if (ok && !short_form) {
          if (colon) ok = !value.empty() && value[0] == ':' && (value.remove_prefix(1), true);
          ok = ok && GetDigits(value, 2, mm);
        }
        if (ok && seconds) {
          if (colon) ok = !value.empty() && value[0] == ':' && (value.remove_prefix(1), true);
          ok = ok && GetDigits(value, 2, ss);
        }
        if (ok && (hh > 24 || mm > 60 || ss > 60)) range = "time zone offset";
        has_offset = true;
        offset = sign * (hh * 3600 + mm * 60 + ss);
        break;
      }
      case Std::kTZ: {
        if (HasPrefix(value, 0, "UTC")) {
          value.remove_prefix(3);
          has_offset = true;
          offset = 0;
          zone.clear();
          break;
        }
        size_t n = 0;
        while (n < value.size() && n < 5 && value[n] >= 'A' && value[n] <= 'Z') ++n;
        if (n < 3) {
          ok = false;
          break;
        }
        zone = std::string(value.substr(0, n));
        value.remove_prefix(n);
        break;
      }
      case Std::kFracSecond0:
        ok = GetFraction(value, c.len - 1, c.len - 1, nanos);
        break;
      case Std::kFracSecond9:
        if (value.size() < 2 || (value[0] != '.' && value[0] != ',') || !IsDigit(value, 1)) break;
        ok = GetFraction(value, 1, 0, nanos);
        break;
      case Std::kNone:
        break;
    }
    if (range != nullptr) return fail({}, {}, std::string(": ") + range + " out of range");
    if (!ok) return fail(elem, before);
  }
  if (pm && hour < 12) hour += 12;
  if (am && hour == 12) hour = 0;
  if (yday >= 0) {
    // The day of the year gives the month and day when they were not given, and must agree.
    int m = 1, d = yday;
    while (m <= 12 && d > DaysIn(year, m)) d -= DaysIn(year, m++);
    if (m > 12) return fail({}, {}, ": day-of-year out of range");
    if ((month >= 0 && month != m) || (day >= 0 && day != d)) {
      return fail({}, {}, ": day-of-year does not match month or day");
    }
    month = m;
    day = d;
  } else {
    if (month < 0) month = 1;
    if (day < 0) day = 1;
  }
  if (day < 1 || day > DaysIn(year, month)) return fail({}, {}, ": day out of range");
  const int64_t local =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * kSecsPerDay +
      hour * 3600 + min * 60 + sec;
  Time t = Time::FromUnix(local - (has_offset ? offset : 0), nanos);
  // An abbreviation without an offset names a zone of offset 0.
  t.offset = has_offset ? offset : 0;
  t.zone = zone;
  return t;
}

}  // namespace library::clock
