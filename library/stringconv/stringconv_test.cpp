#include "library/stringconv/stringconv.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "library/stringconv/fold.h"

namespace library::stringconv {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(SplitFieldsTest, OptionsShapeTheList) {
  const std::string text = " a, B,, a ,";
  EXPECT_THAT(SplitFields(text, ","), ElementsAre("a", "B", "a"));
  EXPECT_THAT(SplitFields(text, ",", Options{.ToLower = true, .Dedup = true}),
              ElementsAre("a", "b"));
  // Flags combine over several option values.
  EXPECT_THAT(SplitFields(text, ",", Options{.ToLower = true}, Options{.Dedup = true}),
              ElementsAre("a", "b"));
  EXPECT_THAT(SplitFields("c,a,b", ",", Options{.Sort = true}), ElementsAre("a", "b", "c"));
  // NoTrim keeps blanks; Dedup then trims what it keeps.
  EXPECT_THAT(SplitFields("a, a ,b", ",", Options{.NoTrim = true}), ElementsAre("a", " a ", "b"));
  EXPECT_THAT(SplitFields("a, a , ,b", ",", Options{.Dedup = true, .NoTrim = true}),
              ElementsAre("a", "", "b"));
  EXPECT_THAT(SplitFields("x::y", "::"), ElementsAre("x", "y"));
}

TEST(SplitFieldsTest, EmptyOrBlankTextGivesNothing) {
  EXPECT_THAT(SplitFields("", ","), IsEmpty());
  EXPECT_THAT(SplitFields(" \t\n ", ","), IsEmpty());
  EXPECT_THAT(SplitFields(" , ,", ","), IsEmpty());
}

TEST(SplitFieldsTest, EmptySeparatorSplitsCharacters) {
  EXPECT_THAT(SplitFields("aé b", ""), ElementsAre("a", "é", "b"));
}

TEST(TextTest, TrimAndLowerAreUnicodeAware) {
  EXPECT_EQ(TrimSpace("\u00a0\u3000 x y\u2028\n"), "x y");
  EXPECT_EQ(TrimSpace("\xff "), "\xff");
  // A cutset trims its bytes alone: a vertical tab or a no-break space stays.
  EXPECT_EQ(Trim("\t x\v\r\n", " \t\r\n"), "x\v");
  EXPECT_EQ(Trim("\u00a0x ", " \t\r\n"), "\u00a0x");
  EXPECT_EQ(Trim(" \r\n", " \t\r\n"), "");
  EXPECT_EQ(ToLower("ÄBC-Ω"), "äbc-ω");
  EXPECT_EQ(ToLower("A\xffZ"), "a\xffz");
}

TEST(TextTest, EqualFold) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Type", "content-type", true},
      {"TRUE", "true", true},
      {"true", "truex", false},
      {"", "", true},
      {"ÄBC", "äbc", true},
      {"äbc", "abc", false},
      {"a\xff", "A\xff", true},
      {"a\xff", "a\xfe", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " " << c.a;
  }
}

TEST(DedupStringsTest, KeepsFirstOccurrenceTrimmed) {
  EXPECT_THAT(DedupStrings({"b", "", " a", "b ", "a", "  "}), ElementsAre("b", "a", ""));
}

}  // namespace
}  // namespace library::stringconv
