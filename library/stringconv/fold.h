// Texts compared without regard to case.
#pragma once

#include <string_view>

namespace library::stringconv {

// True when a and b are the same text in lower case (Unicode simple case mapping, as ToLower);
// bytes that are not UTF-8 compare as they are.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace library::stringconv
