// Splitting at Unicode white space, on UTF-8 text, without copying.
#pragma once

#include <algorithm>
#include <string_view>
#include <vector>

#include "library/stringconv/stringconv.h"

namespace library::rawk::detail {

// The length of the character at s[i] when it is white space, else 0.
inline size_t SpaceAt(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return b == ' ' || static_cast<unsigned char>(b - '\t') <= '\r' - '\t' ? 1 : 0;
  const auto r = stringconv::DecodeRune(s, i);
  return stringconv::IsSpace(r.c) ? r.len : 0;
}

// Appends the runs of non-white-space of s to out.
inline void AppendFields(std::string_view s, std::vector<std::string_view>& out) {
  const size_t n = s.size();
  size_t i = 0;
  while (true) {
    for (size_t len; i < n && (len = SpaceAt(s, i)) > 0;) i += len;
    if (i == n) return;
    const size_t start = i;
    while (i < n) {
      const auto b = static_cast<unsigned char>(s[i]);
      if (b > ' ' && b < 0x80) {
        ++i;  // the common case: a printable ASCII character
      } else if (SpaceAt(s, i) > 0) {
        break;
      } else {
        i += b < 0x80 ? 1 : std::max<size_t>(stringconv::DecodeRune(s, i).len, 1);
      }
    }
    out.push_back(s.substr(start, i - start));
  }
}

inline bool IsBlank(std::string_view s) { return stringconv::TrimSpace(s).empty(); }

}  // namespace library::rawk::detail
