// The match types of variable constraints and the comparisons behind them: numbers compare as
// numbers, version strings segment by segment, everything else as text.
//
// Operators are "<", "=", ">", "<=" and ">="; any other operator makes every comparison false.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "library/regexstring/regexstring.h"

namespace internal::tolmvariables::comparetype {

// A match type, one of the texts below; any other text matches nothing.
using CompareType = std::string;

inline constexpr std::string_view kGt = "gt";
inline constexpr std::string_view kLt = "lt";
inline constexpr std::string_view kGte = "gte";
inline constexpr std::string_view kLte = "lte";
inline constexpr std::string_view kVgt = "vgt";
inline constexpr std::string_view kVlt = "vlt";
inline constexpr std::string_view kVgte = "vgte";
inline constexpr std::string_view kVlte = "vlte";
inline constexpr std::string_view kEqual = "equal";
inline constexpr std::string_view kNotEqual = "notequal";
inline constexpr std::string_view kEmpty = "empty";
inline constexpr std::string_view kNotEmpty = "notempty";
inline constexpr std::string_view kOneOf = "oneof";
inline constexpr std::string_view kNotOneOf = "notoneof";
inline constexpr std::string_view kRegex = "regex";
inline constexpr std::string_view kNotRegex = "notregex";
inline constexpr std::string_view kInCIDR = "incidr";
inline constexpr std::string_view kNotInCIDR = "notincidr";
inline constexpr std::string_view kPrefix = "prefix";
inline constexpr std::string_view kNotPrefix = "notprefix";
inline constexpr std::string_view kSuffix = "suffix";
inline constexpr std::string_view kNotSuffix = "notsuffix";
inline constexpr std::string_view kContains = "contains";
inline constexpr std::string_view kNotContains = "notcontains";
inline constexpr std::string_view kBetween = "between";
inline constexpr std::string_view kNotBetween = "notbetween";
inline constexpr std::string_view kForceTrue = "forcetrue";
inline constexpr std::string_view kForceFalse = "forcefalse";

// Finds whether a text looks like a version: digits followed by ".", "-" or "_", or one of those
// followed by digits, anywhere in the text.
const library::regexstring::Regexp& VERSION_RE();
// "(\d*)(\D*)": cuts a version part into runs of digits and runs of other characters.
const library::regexstring::Regexp& LETTER_DIGIT_RE();

// Numbers (integers, then floating point), then versions, then texts in byte order.
bool Compare(std::string_view op, std::string_view left, std::string_view right);
// Segment by segment over the version words of each side.
bool CompareVersion(std::string_view op, std::string_view left, std::string_view right);
// -1, 0 or 1: the two segments compared run by run, numbers as numbers.
int CompareSegmentStr(std::string_view left, std::string_view right);
// start <= value <= end, as integers, floating point, versions or texts.
bool IsBetween(std::string_view start, std::string_view value, std::string_view end);
bool IsOneOf(std::string_view value, const std::vector<std::string>& list);
bool IsVersion(std::string_view text);
// Whether the expression matches somewhere in value; false when it is empty or does not compile.
bool MatchRegex(std::string_view regex, std::string_view value);
// Whether value is an address inside one of the networks; a network that does not parse ends
// the test with false.
bool InCIDR(std::string_view value, const std::vector<std::string>& networks);

// A whole text read as a signed decimal integer of 64 bits (an optional sign, then digits).
bool ParseInt(std::string_view s, int64_t* out);
// A whole text read as a 64-bit floating-point number (decimal or exponent form, an optional
// sign, or "inf", "infinity", "nan" in any case); a value out of range is none.
bool ParseFloat(std::string_view s, double* out);

}  // namespace internal::tolmvariables::comparetype
