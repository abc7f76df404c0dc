// Splitting at Unicode white space, on UTF-8 text, without copying.
#pragma once

#include <string_view>
#include <vector>

#include "library/stringconv/stringconv.h"

namespace library::rawk::detail {

// Appends the runs of non-white-space of s to out.
inline void AppendFields(std::string_view s, std::vector<std::string_view>& out) {
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t len = 1;
    bool space;
    if (b < 0x80) {
      space = b == ' ' || (b >= '\t' && b <= '\r');
    } else {
      auto r = stringconv::DecodeRune(s, i);
      len = r.len;
      space = stringconv::IsSpace(r.c);
    }
    if (space) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
}

inline bool IsBlank(std::string_view s) { return stringconv::TrimSpace(s).empty(); }

}  // namespace library::rawk::detail
