// The lower-case form of one character beyond ASCII, as the host's Unicode tables give it: the
// C library's UTF-8 locale here, the system's invariant locale on Windows. A character without
// one is itself.
#pragma once

namespace library::stringconv {

char32_t LowerRune(char32_t c);

}  // namespace library::stringconv
