#include "internal/tolmvariables/comparetype/comparetype.h"

#include <charconv>
#include <limits>

#include "library/cidr/cidr.h"
#include "library/stringconv/integer.h"
#include "library/stringconv/stringconv.h"

namespace internal::tolmvariables::comparetype {

namespace regexstring = library::regexstring;
namespace stringconv = library::stringconv;

namespace {

// The fixed patterns are compiled at start-up; the tests pin them.
[[maybe_unused]] const bool kCompiled = (VERSION_RE(), LETTER_DIGIT_RE(), true);

template <class T>
bool Ordered(std::string_view op, const T& a, const T& b) {
  if (op == "<") return a < b;
  if (op == "=") return a == b;
  if (op == ">") return a > b;
  if (op == "<=") return a <= b;
  if (op == ">=") return a >= b;
  return false;
}

// The segments of one side: its version words, cut at brackets and "-", then at "_".
std::vector<std::string> Segments(std::string_view side) {
  std::vector<std::string> out;
  for (std::string word : stringconv::SplitFields(side, " ")) {
    if (!IsVersion(word)) continue;
    for (char& c : word) {
      if (c == '(' || c == ')' || c == '[' || c == ']' || c == '{' || c == '}') c = '-';
    }
    for (const std::string& piece : stringconv::SplitFields(word, "-")) {
      std::size_t pos = 0;
      while (true) {
        const std::size_t us = piece.find('_', pos);
        out.push_back(piece.substr(pos, us == std::string::npos ? std::string::npos : us - pos));
        if (us == std::string::npos) break;
        pos = us + 1;
      }
    }
  }
  return out;
}

// The runs of digits and of other characters of a segment, part by part (parts split at ".").
std::vector<std::string_view> Runs(std::string_view segment) {
  std::vector<std::string_view> runs;
  std::size_t pos = 0;
  while (true) {
    const std::size_t dot = segment.find('.', pos);
    const std::string_view part =
        segment.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    for (const auto& m : LETTER_DIGIT_RE().FindAll(part)) {
      for (std::size_t g : {1, 2}) {
        std::string_view run = stringconv::TrimSpace(m.Text(g));
        if (!run.empty()) runs.push_back(run);
      }
    }
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return runs;
}

}  // namespace

const regexstring::Regexp& VERSION_RE() {
  static const regexstring::Regexp re = regexstring::Compile(R"(\d+[.\-_]|[.\-_]\d+)").re;
  return re;
}

const regexstring::Regexp& LETTER_DIGIT_RE() {
  static const regexstring::Regexp re = regexstring::Compile(R"((\d*)(\D*))").re;
  return re;
}

bool ParseInt(std::string_view s, int64_t* out) {
  const auto v = stringconv::TryParseInt64(s);
  if (v) *out = *v;
  return v.has_value();
}

bool ParseFloat(std::string_view s, double* out) {
  bool neg = false;
  if (s.starts_with('+') || s.starts_with('-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] == '+' || s[0] == '-') return false;
  // Only a text of at most eight characters (four bytes each) can spell an infinity or NaN: a
  // long value is not lowered whole.
  const std::string lower = s.size() <= 32 ? stringconv::ToLower(s) : std::string();
  double v = 0;
  if (lower == "inf" || lower == "infinity") {
    v = std::numeric_limits<double>::infinity();
  } else if (lower == "nan") {
    v = std::numeric_limits<double>::quiet_NaN();
  } else {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    if (ec != std::errc() || p != s.data() + s.size()) return false;
  }
  *out = neg ? -v : v;
  return true;
}

bool IsVersion(std::string_view text) {
  int64_t i = 0;
  return ParseInt(text, &i) || VERSION_RE().MatchString(text);
}

bool Compare(std::string_view op, std::string_view left, std::string_view right) {
  int64_t li = 0, ri = 0;
  if (ParseInt(left, &li) && ParseInt(right, &ri)) return Ordered(op, li, ri);
  double lf = 0, rf = 0;
  if (ParseFloat(left, &lf) && ParseFloat(right, &rf)) return Ordered(op, lf, rf);
  if (IsVersion(left) && IsVersion(right)) return CompareVersion(op, left, right);
  return Ordered(op, left, right);
}

bool CompareVersion(std::string_view op, std::string_view left, std::string_view right) {
  const std::vector<std::string> a = Segments(left);
  const std::vector<std::string> b = Segments(right);
  const std::size_t n = std::min(a.size(), b.size());
  if (n == 0) return false;
  if (op == "=" && a.size() != b.size()) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const int c = CompareSegmentStr(a[i], b[i]);
    const bool last = i + 1 == n;
    if (op == "<" || op == "<=") {
      if (c > 0) return false;
      if (c < 0) return true;
      if (last) return op == "<=";
    } else if (op == ">" || op == ">=") {
      if (c > 0) return true;
      if (c < 0) return false;
      if (last) return op == ">=";
    } else if (op == "=") {
      if (c != 0) return false;
      if (last) return true;
    } else {
      return false;
    }
  }
  return false;
}

int CompareSegmentStr(std::string_view left, std::string_view right) {
  if (left == right) return 0;
  const std::vector<std::string_view> a = Runs(left);
  const std::vector<std::string_view> b = Runs(right);
  for (std::size_t i = 0;; ++i) {
    if (i == a.size() && i == b.size()) return 0;
    if (i == a.size()) return -1;
    if (i == b.size()) return 1;
    int64_t x = 0, y = 0;
    if (ParseInt(a[i], &x) && ParseInt(b[i], &y)) {
      // Runs of the same number ("01" and "1") count as equal.
      if (x != y) return x < y ? -1 : 1;
    } else if (a[i] != b[i]) {
      return a[i] < b[i] ? -1 : 1;
    }
  }
}

bool IsBetween(std::string_view start, std::string_view value, std::string_view end) {
  int64_t si = 0, vi = 0, ei = 0;
  if (ParseInt(value, &vi) && ParseInt(start, &si) && ParseInt(end, &ei)) {
    return si <= vi && vi <= ei;
  }
  double sf = 0, vf = 0, ef = 0;
  if (ParseFloat(value, &vf) && ParseFloat(start, &sf) && ParseFloat(end, &ef)) {
    return sf <= vf && vf <= ef;
  }
  if (IsVersion(value)) {
    return CompareVersion("<=", start, value) && CompareVersion("<=", value, end);
  }
  return start <= value && value <= end;
}

bool IsOneOf(std::string_view value, const std::vector<std::string>& list) {
  int64_t vi = 0;
  if (ParseInt(value, &vi)) {
    for (const auto& e : list) {
      int64_t x = 0;
      if (ParseInt(e, &x) && x == vi) return true;
    }
    return false;
  }
  double vf = 0;
  if (ParseFloat(value, &vf)) {
    for (const auto& e : list) {
      double x = 0;
      if (ParseFloat(e, &x) && x == vf) return true;
    }
    return false;
  }
  for (const auto& e : list) {
    if (e == value) return true;
  }
  return false;
}

bool MatchRegex(std::string_view regex, std::string_view value) {
  auto [found, err] = regexstring::RegexString(regex).Match(value);
  return !err && found;
}

bool InCIDR(std::string_view value, const std::vector<std::string>& networks) {
  auto [contained, err] = library::cidr::InCIDR(value, networks);
  return !err && contained;
}

}  // namespace internal::tolmvariables::comparetype
