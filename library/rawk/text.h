// White space by the Unicode set, on UTF-8 text, without copying.
#pragma once

#include <string_view>
#include <vector>

namespace library::rawk::detail {

// The length of the white-space character at the start of s, or 0 when there is none.
inline size_t SpaceAt(std::string_view s) {
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return (b0 == ' ' || (b0 >= '\t' && b0 <= '\r')) ? 1 : 0;
  if (s.size() >= 2 && b0 == 0xC2) {
    auto b1 = static_cast<unsigned char>(s[1]);
    return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;  // U+0085, U+00A0
  }
  if (s.size() >= 3) {
    auto b1 = static_cast<unsigned char>(s[1]);
    auto b2 = static_cast<unsigned char>(s[2]);
    if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
    if (b0 == 0xE2 && b1 == 0x80 &&
        ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) {
      return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    }
    if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
    if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  }
  return 0;
}

// The length of the white-space character that ends s, or 0.
inline size_t SpaceBefore(std::string_view s) {
  auto last = static_cast<unsigned char>(s.back());
  if (last < 0x80) return SpaceAt(s.substr(s.size() - 1));
  for (size_t n = 2; n <= 3 && n <= s.size(); ++n) {
    if (SpaceAt(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

inline std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    size_t n = SpaceAt(s);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    size_t n = SpaceBefore(s);
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

inline bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

// Appends the runs of non-white-space of s to out.
inline void AppendFields(std::string_view s, std::vector<std::string_view>& out) {
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    size_t n = SpaceAt(s.substr(i));
    if (n > 0) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += n;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
}

// The width of the UTF-8 character at the start of s; 1 for a byte that starts none.
inline size_t CharWidth(std::string_view s) {
  auto b = static_cast<unsigned char>(s[0]);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (n > s.size()) return 1;
  for (size_t i = 1; i < n; ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

}  // namespace library::rawk::detail
