// White space as the output-processing packages trim it: the Unicode white-space set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace parser_service::regex::pattern {

// The byte length of the white-space character that begins at s[i], or 0 when none does.
std::size_t SpaceAt(std::string_view s, std::size_t i);
// The byte length of the white-space character that ends at s[end - 1], or 0 when none does.
std::size_t SpaceBefore(std::string_view s, std::size_t end);
// s without white space at either end.
std::string_view TrimSpace(std::string_view s);

// Reads the whole text as a signed decimal integer (an optional sign, then digits) that fits in
// 64 bits.
bool ParseInt(std::string_view s, int64_t* out);
// Reads the whole text as a 64-bit floating-point number: decimal or exponent form with an
// optional sign, or "inf", "infinity", "nan" in any case. A value out of range is no number.
bool ParseFloat(std::string_view s, double* out);

}  // namespace parser_service::regex::pattern
