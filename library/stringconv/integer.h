// Integers written as text, read one way everywhere: an optional sign and digits, the whole text.
//
//   auto [port, err] = stringconv::ParseInt<int>(text);
//   if (errors::Is(err, stringconv::ErrSyntax())) ...  // not an integer
//   auto [addr, aerr] = stringconv::ParseUint<std::uintptr_t>("7f3a12c00000", 16);
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "library/errors/errors.h"

namespace library::stringconv {

// The text is not an integer ("invalid syntax"), or one out of the type's range ("value out of
// range"). The errors ParseInt and ParseUint give Is one of them; their texts name the text read:
// `parsing "12a": invalid syntax`.
const errors::ErrMsg& ErrSyntax();
const errors::ErrMsg& ErrRange();
// Those errors, for a reader of another form that finds the fault on its own.
errors::ErrMsg SyntaxError(std::string_view text);
errors::ErrMsg RangeError(std::string_view text);

template <class T>
struct [[nodiscard]] Parsed {
  T value{};  // 0 with an error
  errors::ErrMsg err;
};

// The integer of the whole text: an optional '+' or '-', then digits of the base (2 to 36,
// letters in either case); no blanks. Base 0 takes the base from a prefix: "0x" 16, "0o" or a
// leading "0" 8, "0b" 2, else 10, and allows "_" between digits.
Parsed<int64_t> ParseInt64(std::string_view text, int base = 10);
// The same reading, where a text that is no integer is an answer and not a fault (is this
// field a number?): no error is made.
std::optional<int64_t> TryParseInt64(std::string_view text, int base = 10);

template <std::signed_integral T = int64_t>
Parsed<T> ParseInt(std::string_view text, int base = 10) {
  Parsed<int64_t> p = ParseInt64(text, base);
  if (p.err) return {0, p.err};
  if (p.value < std::numeric_limits<T>::min() || p.value > std::numeric_limits<T>::max()) {
    return {0, RangeError(text)};
  }
  return {static_cast<T>(p.value), nullptr};
}

// The unsigned integer of the whole text: digits of the base, read as ParseInt64 reads them
// (base 0 and its prefixes included), with no sign; the same errors.
Parsed<uint64_t> ParseUint64(std::string_view text, int base = 10);

template <std::unsigned_integral T = uint64_t>
Parsed<T> ParseUint(std::string_view text, int base = 10) {
  Parsed<uint64_t> p = ParseUint64(text, base);
  if (p.err) return {0, p.err};
  if (p.value > std::numeric_limits<T>::max()) return {0, RangeError(text)};
  return {static_cast<T>(p.value), nullptr};
}

}  // namespace library::stringconv
