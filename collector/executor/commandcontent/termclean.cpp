#include "collector/executor/commandcontent/termclean.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "collector/executor/commandcontent/commandcontent.h"

namespace collector::executor::commandcontent {

namespace {

constexpr char kEsc = 0x1b;

constexpr std::array<bool, 256> MakeSpecial() {
  std::array<bool, 256> t{};
  for (unsigned char c : {0x00, 0x07, 0x08, 0x0d, 0x0e, 0x0f, 0x1b}) t[c] = true;
  return t;
}
constexpr std::array<bool, 256> kSpecial = MakeSpecial();

std::size_t RuneLen(std::string_view s, std::size_t i) {
  std::size_t n = 1;
  while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) ++n;
  return n;
}

// A line as a terminal holds it: the text, a cursor (byte offset at a character start) and, per
// byte, whether it is a blank that only wiped what stood there before.
class Screen {
 public:
  void Put(std::string_view ch) {
    const bool blank = ch == " ";
    if (cur_ == text_.size()) {
      text_.append(ch);
      wiped_.insert(wiped_.end(), ch.size(), false);
    } else {
      const std::size_t w = RuneLen(text_, cur_);
      text_.replace(cur_, w, ch);
      wiped_.erase(wiped_.begin() + static_cast<std::ptrdiff_t>(cur_),
                   wiped_.begin() + static_cast<std::ptrdiff_t>(cur_ + w));
      wiped_.insert(wiped_.begin() + static_cast<std::ptrdiff_t>(cur_), ch.size(), blank);
    }
    cur_ += ch.size();
  }
  void Left(long n) {
    while (n-- > 0 && cur_ > 0) {
      --cur_;
      while (cur_ > 0 && (static_cast<unsigned char>(text_[cur_]) & 0xC0) == 0x80) --cur_;
    }
  }
  void Right(long n) {
    while (n-- > 0) {
      if (cur_ == text_.size()) {
        text_.push_back(' ');
        wiped_.push_back(true);
        ++cur_;
      } else {
        cur_ += RuneLen(text_, cur_);
      }
    }
  }
  void Home() { cur_ = 0; }
  void Column(long col) {
    Home();
    Right(col - 1);
  }
  // Erase in line: 0 from the cursor to the end, 1 from the start through the cursor, 2 all.
  void Erase(long mode) {
    if (mode == 0) {
      text_.resize(cur_);
      wiped_.resize(cur_);
      return;
    }
    std::size_t upto = text_.size();
    if (mode == 1 && cur_ < text_.size()) upto = cur_ + RuneLen(text_, cur_);
    if (mode != 1 && mode != 2) return;
    std::size_t count = 0;
    for (std::size_t i = 0; i < upto; i += RuneLen(text_, i)) ++count;
    std::size_t cur_cells = 0;
    for (std::size_t i = 0; i < cur_; i += RuneLen(text_, i)) ++cur_cells;
    text_.replace(0, upto, std::string(count, ' '));
    wiped_.erase(wiped_.begin(), wiped_.begin() + static_cast<std::ptrdiff_t>(upto));
    wiped_.insert(wiped_.begin(), count, true);
    cur_ = cur_cells;
  }
  std::string Take() {
    std::size_t end = text_.size();
    while (end > 0 && wiped_[end - 1]) --end;
    text_.resize(end);
    return std::move(text_);
  }

 private:
  std::string text_;
  std::vector<bool> wiped_;
  std::size_t cur_ = 0;
};

// The first numeric parameter of a CSI sequence, or def when it has none.
long FirstParam(std::string_view params, long def) {
  long v = 0;
  bool any = false;
  for (char c : params) {
    if (c < '0' || c > '9') break;
    any = true;
    if (v < 100000) v = v * 10 + (c - '0');
  }
  return any ? v : def;
}

// Skips a string sequence (OSC, DCS, SOS, PM, APC) that starts at i: up to and including its
// terminator (BEL or ESC \), or the end of the line.
std::size_t SkipString(std::string_view s, std::size_t i) {
  for (; i < s.size(); ++i) {
    if (s[i] == 0x07) return i + 1;
    if (s[i] == kEsc && i + 1 < s.size() && s[i + 1] == '\\') return i + 2;
  }
  return s.size();
}

// One escape sequence or control character read at s[i] (s[i] is special).
struct Control {
  std::size_t next;  // where the text goes on
  char op;           // 'K', 'D', 'C', 'G' for line edits, '\b', '\r', or 0 for nothing
  long param;
};

Control ReadControl(std::string_view s, std::size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == '\b' || c == '\r') return {i + 1, static_cast<char>(c), 1};
  if (c != kEsc) return {i + 1, 0, 0};  // a dropped control
  if (i + 1 >= s.size()) return {s.size(), 0, 0};
  const char k = s[i + 1];
  if (k == '[') {
    std::size_t j = i + 2;
    while (j < s.size() && s[j] >= 0x30 && s[j] <= 0x3f) ++j;
    const std::string_view params = s.substr(i + 2, j - i - 2);
    while (j < s.size() && s[j] >= 0x20 && s[j] <= 0x2f) ++j;
    if (j >= s.size()) return {s.size(), 0, 0};
    if (s[j] < 0x40 || s[j] > 0x7e) return {j, 0, 0};  // broken sequence: drop what was read
    switch (s[j]) {
      case 'K':
        return {j + 1, 'K', FirstParam(params, 0)};
      case 'D':
        return {j + 1, 'D', FirstParam(params, 1)};
      case 'C':
        return {j + 1, 'C', FirstParam(params, 1)};
      case 'G':
        return {j + 1, 'G', FirstParam(params, 1)};
      default:
        return {j + 1, 0, 0};
    }
  }
  if (k == ']' || k == 'P' || k == 'X' || k == '^' || k == '_') return {SkipString(s, i + 2), 0, 0};
  std::size_t j = i + 1;
  while (j < s.size() && s[j] >= 0x20 && s[j] <= 0x2f) ++j;
  if (j < s.size() && s[j] >= 0x30 && s[j] <= 0x7e) ++j;
  return {j, 0, 0};
}

// The line with its escape sequences and dropped controls removed, when it holds no line edit;
// false when it does.
bool StripOnly(std::string_view s, std::string* out) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    while (j < s.size() && !kSpecial[static_cast<unsigned char>(s[j])]) ++j;
    out->append(s.data() + i, j - i);
    if (j == s.size()) break;
    const Control ctl = ReadControl(s, j);
    if (ctl.op != 0) return false;
    i = ctl.next;
  }
  return true;
}

// Where the first byte at or after i is a control character up to ESC (0x1b), or the end of s:
// every byte the cleaner acts on (kSpecial) and the line feed are such bytes. Sixteen bytes are
// looked at in one step where the processor can.
std::size_t NextControl(std::string_view s, std::size_t i) {
#if defined(__SSE2__)
  const __m128i esc = _mm_set1_epi8(kEsc);
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    // v <= ESC, unsigned: the smaller of the two is v itself.
    const int hits = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, esc), v));
    if (hits != 0) return i + static_cast<std::size_t>(__builtin_ctz(hits));
  }
#endif
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) <= kEsc) return i;
  }
  return s.size();
}

}  // namespace

// One pass over the text: the control characters are found as it goes, so that a line that
// holds none of the cleaner's (the carriage return of a "\r\n" apart) is copied as it stands.
std::string CleanLines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const std::size_t n = text.size();
  std::size_t start = 0;  // where the line begins
  std::size_t i = 0;
  bool plain = true;  // nothing in the line so far for the cleaner
  while (true) {
    i = NextControl(text, i);
    if (i < n && text[i] != '\n') {
      const auto c = static_cast<unsigned char>(text[i]);
      if (!kSpecial[c] || (c == '\r' && i + 1 < n && text[i + 1] == '\n')) {
        ++i;
        continue;
      }
      plain = false;
      const void* nl = std::memchr(text.data() + i, '\n', n - i);
      i = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) : n;
    }
    // i is at the line feed that ends the line, or at the end of the text.
    std::string_view line = text.substr(start, i - start);
    if (i < n && line.ends_with('\r')) line.remove_suffix(1);
    if (plain) {
      out.append(line);
    } else {
      out.append(CleanTerminalLine(line));
    }
    if (i == n) break;
    out.push_back('\n');
    start = ++i;
    plain = true;
  }
  return out;
}

bool IsPlainTerminalLine(std::string_view line) {
  for (unsigned char c : line) {
    if (kSpecial[c]) return false;
  }
  return true;
}

std::string CleanTerminalLine(std::string_view s) {
  std::string stripped;
  stripped.reserve(s.size());
  if (StripOnly(s, &stripped)) return stripped;
  Screen screen;
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (!kSpecial[c]) {
      const std::size_t n = RuneLen(s, i);
      screen.Put(s.substr(i, n));
      i += n;
      continue;
    }
    const Control ctl = ReadControl(s, i);
    switch (ctl.op) {
      case '\b':
        screen.Left(1);
        break;
      case '\r':
        screen.Home();
        break;
      case 'K':
        screen.Erase(ctl.param);
        break;
      case 'D':
        screen.Left(ctl.param);
        break;
      case 'C':
        screen.Right(ctl.param);
        break;
      case 'G':
        screen.Column(ctl.param);
        break;
      default:
        break;
    }
    i = ctl.next;
  }
  return screen.Take();
}

}  // namespace collector::executor::commandcontent
