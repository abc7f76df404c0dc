#include "parser-service/regex/configvar/configvar.h"

#include <gtest/gtest.h>

namespace parser_service::regex::configvar {
namespace {

TEST(GeneralVarTest, FindsMapAndKey) {
  auto all = GENERALVAR_RE().FindAll("x $env{HOME} ${nomap} $param{my key-1} $a{-bad} $D_1{k}");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].Text(1), "env");
  EXPECT_EQ(all[0].Text(2), "HOME");
  EXPECT_EQ(all[1].Text(), "$param{my key-1}");
  EXPECT_EQ(all[1].Text(2), "my key-1");
  EXPECT_EQ(all[2].Text(1), "D_1");
}

TEST(GeneralVarNameTest, WholeName) {
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {{"my var-1", true}, {"x", true},    {"-x", false},
               {"", false},        {"a.b", false}, {"é", false}};
  for (const auto& c : cases) EXPECT_EQ(GENERALVAR_NAME_RE().MatchString(c.name), c.ok) << c.name;
}

}  // namespace
}  // namespace parser_service::regex::configvar
