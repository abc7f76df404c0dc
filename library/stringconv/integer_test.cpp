#include "library/stringconv/integer.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace library::stringconv {
namespace {

enum Want { kOk, kSyntax, kRange };
template <class T>
struct Case {
  std::string_view text;
  int base;
  T value;
  Want want;
};

// Each case read by parse: its value, or no value and an error of the kind it wants.
template <class T, std::size_t N, class Parse>
void ExpectCases(const Case<T> (&cases)[N], Parse parse) {
  for (const Case<T>& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " base " + std::to_string(c.base));
    auto [value, err] = parse(c.text, c.base);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(err == nullptr, c.want == kOk);
    EXPECT_EQ(errors::Is(err, ErrSyntax()), c.want == kSyntax);
    EXPECT_EQ(errors::Is(err, ErrRange()), c.want == kRange);
  }
}

TEST(ParseIntTest, Cases) {
  const Case<int64_t> cases[] = {
      {"0", 10, 0, kOk},
      {"+42", 10, 42, kOk},
      {"-42", 10, -42, kOk},
      {"9223372036854775807", 10, INT64_MAX, kOk},
      {"-9223372036854775808", 10, INT64_MIN, kOk},
      {"9223372036854775808", 10, 0, kRange},
      {"-9223372036854775809", 10, 0, kRange},
      {"99999999999999999999999", 10, 0, kRange},
      {"", 10, 0, kSyntax},
      {"+", 10, 0, kSyntax},
      {"+-1", 10, 0, kSyntax},
      {" 1", 10, 0, kSyntax},
      {"1 ", 10, 0, kSyntax},
      {"12a", 10, 0, kSyntax},
      {"1_000", 10, 0, kSyntax},
      {"ff", 16, 255, kOk},
      {"0x1F", 0, 31, kOk},
      {"0o17", 0, 15, kOk},
      {"017", 0, 15, kOk},
      {"0b101", 0, 5, kOk},
      {"-0x10", 0, -16, kOk},
      {"1_000", 0, 1000, kOk},
      {"1__0", 0, 0, kSyntax},
      {"_1", 0, 0, kSyntax},
      {"08", 0, 0, kSyntax},
      {"1", 1, 0, kSyntax},
  };
  ExpectCases(cases, [](std::string_view text, int base) { return ParseInt64(text, base); });
}

TEST(ParseIntTest, NarrowTypesAndTexts) {
  EXPECT_EQ(ParseInt<int>("2147483647").value, 2147483647);
  auto over = ParseInt<int>("2147483648");
  EXPECT_EQ(over.value, 0);
  ASSERT_TRUE(errors::Is(over.err, ErrRange()));
  EXPECT_EQ(over.err->Error(), "parsing \"2147483648\": value out of range");
  auto bad = ParseInt<int16_t>("x1");
  ASSERT_TRUE(errors::Is(bad.err, ErrSyntax()));
  EXPECT_EQ(bad.err->Error(), "parsing \"x1\": invalid syntax");
}

// The unsigned reading: the whole 64-bit range, no sign, the same bases, errors and texts.
TEST(ParseUintTest, Cases) {
  const Case<uint64_t> cases[] = {
      {"0", 10, 0, kOk},
      {"18446744073709551615", 10, UINT64_MAX, kOk},
      {"18446744073709551616", 10, 0, kRange},
      {"ffffffffffffffff", 16, UINT64_MAX, kOk},
      {"10000000000000000", 16, 0, kRange},
      {"7f3A12c00000", 16, 0x7f3a12c00000, kOk},
      {"0x1F", 0, 31, kOk},
      {"0", 0, 0, kOk},
      {"1_000", 0, 1000, kOk},
      {"+1", 10, 0, kSyntax},
      {"-1", 10, 0, kSyntax},
      {"-0x1", 0, 0, kSyntax},
      {"", 16, 0, kSyntax},
      {" 1", 10, 0, kSyntax},
      {"12 kB", 10, 0, kSyntax},
      {"fg", 16, 0, kSyntax},
  };
  ExpectCases(cases, [](std::string_view text, int base) { return ParseUint64(text, base); });
  auto over = ParseUint<uint16_t>("65536");
  EXPECT_EQ(over.value, 0);
  ASSERT_TRUE(errors::Is(over.err, ErrRange()));
  EXPECT_EQ(over.err->Error(), "parsing \"65536\": value out of range");
  EXPECT_EQ(ParseUint<uint16_t>("65535").value, 65535);
  auto sign = ParseUint<uint32_t>("-5");
  ASSERT_TRUE(errors::Is(sign.err, ErrSyntax()));
  EXPECT_EQ(sign.err->Error(), "parsing \"-5\": invalid syntax");
}

}  // namespace
}  // namespace library::stringconv
