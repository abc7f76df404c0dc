#include "library/stringconv/find.h"

#include <gtest/gtest.h>

#include <string>

namespace library::stringconv {
namespace {

TEST(FindTest, FirstPlaceAtOrAfterPos) {
  using namespace std::string_literals;
  constexpr auto npos = std::string_view::npos;
  const std::string bytes = "a\0b\0b"s, nul_b = "\0b"s;
  struct Case {
    std::string_view s, needle;
    std::size_t pos, want;
  } cases[] = {
      {"abcabc", "bc", 0, 1}, {"abcabc", "bc", 2, 4}, {"abcabc", "bd", 0, npos},
      {"abc", "", 2, 2},      {"abc", "", 3, 3},      {"abc", "a", 4, npos},
      {"ab", "abc", 0, npos}, {bytes, nul_b, 2, 3},   {"", "", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Find(c.s, c.needle, c.pos), c.want) << c.s << " / " << c.needle << " @" << c.pos;
  }
}

TEST(FindTest, LastByte) {
  using namespace std::string_literals;
  EXPECT_EQ(FindLastByte("abcabc", 'b'), 4u);
  EXPECT_EQ(FindLastByte("abc", 'a'), 0u);
  EXPECT_EQ(FindLastByte("abc", 'd'), std::string_view::npos);
  EXPECT_EQ(FindLastByte("", 'a'), std::string_view::npos);
  EXPECT_EQ(FindLastByte("a\0b"s, '\0'), 1u);
}

}  // namespace
}  // namespace library::stringconv
