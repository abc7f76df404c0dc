#include "internal/tolmvariables/comparetype/comparetype.h"

#include <gtest/gtest.h>

namespace internal::tolmvariables::comparetype {
namespace {

TEST(CompareTypeTest, IsVersion) {
  EXPECT_TRUE(IsVersion("12"));
  EXPECT_TRUE(IsVersion("1.2"));
  EXPECT_TRUE(IsVersion("v_3"));
  EXPECT_FALSE(IsVersion("abc"));
  EXPECT_FALSE(IsVersion("1a"));
}

TEST(CompareTypeTest, CompareSegmentStr) {
  struct Case {
    const char *a, *b;
    int want;
  } cases[] = {
      {"1.10", "1.9", 1},   {"1.2", "1.2.1", -1}, {"10rc1", "10rc2", -1}, {"10rc1", "10", 1},
      {"beta", "alpha", 1}, {"1.01", "1.1", 0},   {"x", "x", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(CompareSegmentStr(c.a, c.b), c.want) << c.a << " " << c.b;
}

TEST(CompareTypeTest, UnknownOperatorIsFalse) {
  EXPECT_FALSE(Compare("!=", "1", "2"));
  EXPECT_FALSE(CompareVersion("~", "1.0", "1.0"));
  EXPECT_TRUE(Compare("<", "abc", "abd"));
  EXPECT_TRUE(Compare(">", "1e3", "999.5"));
}

TEST(CompareTypeTest, ParseNumbers) {
  int64_t i = 0;
  EXPECT_TRUE(ParseInt("+7", &i));
  EXPECT_EQ(i, 7);
  EXPECT_FALSE(ParseInt("+-7", &i));
  EXPECT_FALSE(ParseInt(" 7", &i));
  EXPECT_FALSE(ParseInt("99999999999999999999", &i));
  double f = 0;
  EXPECT_TRUE(ParseFloat("-1.5e2", &f));
  EXPECT_EQ(f, -150);
  EXPECT_TRUE(ParseFloat("Inf", &f));
  EXPECT_FALSE(ParseFloat("1.2.3", &f));
  EXPECT_FALSE(ParseFloat("1e999", &f));
}

}  // namespace
}  // namespace internal::tolmvariables::comparetype
