#include "parser-service/regex/pattern/pattern.h"

#include <gtest/gtest.h>

#include "parser-service/regex/pattern/text.h"

namespace parser_service::regex::pattern {
namespace {

std::vector<std::string> Whole(const Regex& re, std::string_view text) {
  std::vector<std::string> out;
  for (auto m : re.FindAllWhole(text)) out.emplace_back(m);
  return out;
}

TEST(PatternTest, FindAllSkipsEmptyMatchAfterMatch) {
  auto re = MustCompile("a*");
  EXPECT_EQ(Whole(*re, "baaac"), (std::vector<std::string>{"", "aaa", ""}));
  auto digits = MustCompile(R"((\d*)(\D*))");
  EXPECT_EQ(Whole(*digits, "10rc1"), (std::vector<std::string>{"10rc", "1"}));
  // An empty match steps over a whole UTF-8 character, never into it.
  auto empty = MustCompile("x*");
  EXPECT_EQ(empty->FindAll("é").size(), 2u);
}

TEST(PatternTest, GroupsAndNames) {
  auto re = MustCompile(R"((?P<k>\w+)=(\w+)?)");
  auto all = re->FindAll("a=1 b=");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0][1], "a");
  EXPECT_EQ(all[0][2], "1");
  EXPECT_FALSE(Participated(all[1][2]));
  EXPECT_EQ(re->GroupNames(), (std::vector<std::string>{"", "k", ""}));
}

TEST(PatternTest, FindFromKeepsContext) {
  auto re = MustCompile(R"(^b|\bc)");
  Groups g;
  EXPECT_FALSE(re->FindFrom("abc", 1, &g));
  EXPECT_TRUE(re->FindFrom("ab c", 1, &g));
  EXPECT_EQ(g[0], "c");
}

TEST(PatternTest, CompileError) {
  auto [re, err] = Compile("a(");
  EXPECT_EQ(re, nullptr);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->Error().find("missing )"), std::string::npos);
}

TEST(TextTest, TrimSpaceUnicode) {
  EXPECT_EQ(TrimSpace(" \t\xC2\xA0x y\xE3\x80\x80\n"), "x y");
  EXPECT_EQ(TrimSpace("\xC2"), "\xC2");
  EXPECT_EQ(TrimSpace("   "), "");
}

}  // namespace
}  // namespace parser_service::regex::pattern
