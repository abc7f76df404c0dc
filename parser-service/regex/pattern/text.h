// White space as the output-processing packages trim it: the Unicode white-space set.
#pragma once

#include <cstddef>
#include <string_view>

namespace parser_service::regex::pattern {

// The byte length of the white-space character that begins at s[i], or 0 when none does.
std::size_t SpaceAt(std::string_view s, std::size_t i);
// The byte length of the white-space character that ends at s[end - 1], or 0 when none does.
std::size_t SpaceBefore(std::string_view s, std::size_t end);
// s without white space at either end.
std::string_view TrimSpace(std::string_view s);

}  // namespace parser_service::regex::pattern
