#include <windows.h>

#include "library/stringconv/lowerrune.h"

namespace library::stringconv {

char32_t LowerRune(char32_t c) {
  // In UTF-16: one unit, or a surrogate pair beyond the first plane.
  wchar_t in[2];
  int n = 1;
  if (c < 0x10000) {
    in[0] = static_cast<wchar_t>(c);
  } else if (c <= 0x10FFFF) {
    in[0] = static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
    in[1] = static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    n = 2;
  } else {
    return c;
  }
  wchar_t out[2];
  if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, in, n, out, 2, nullptr, nullptr, 0) !=
      n) {
    return c;
  }
  if (n == 1) return out[0] >= 0xD800 && out[0] < 0xE000 ? c : static_cast<char32_t>(out[0]);
  return 0x10000 + ((static_cast<char32_t>(out[0]) - 0xD800) << 10) +
         (static_cast<char32_t>(out[1]) - 0xDC00);
}

}  // namespace library::stringconv
