// Finding bytes in bytes: the C library's memmem search where it has one.
#pragma once

#include <cstddef>
#include <string_view>

namespace library::stringconv {

// The first place of needle in s at pos or after, or npos; an empty needle is found at pos.
std::size_t Find(std::string_view s, std::string_view needle, std::size_t pos = 0);

}  // namespace library::stringconv
