#include "library/stringconv/lowerrune.h"

#include <locale.h>
#include <wctype.h>

namespace library::stringconv {

char32_t LowerRune(char32_t c) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8 == static_cast<locale_t>(0)) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
}

}  // namespace library::stringconv
