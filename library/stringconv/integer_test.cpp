#include "library/stringconv/integer.h"

#include <gtest/gtest.h>

namespace library::stringconv {
namespace {

TEST(ParseIntTest, Cases) {
  enum Want { kOk, kSyntax, kRange };
  struct Case {
    std::string_view text;
    int base;
    int64_t value;
    Want want;
  };
  const Case cases[] = {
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
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " base " + std::to_string(c.base));
    auto [value, err] = ParseInt64(c.text, c.base);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(err == nullptr, c.want == kOk);
    EXPECT_EQ(errors::Is(err, ErrSyntax()), c.want == kSyntax);
    EXPECT_EQ(errors::Is(err, ErrRange()), c.want == kRange);
  }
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

}  // namespace
}  // namespace library::stringconv
