#include "collector/flags/flags.h"

#include <gtest/gtest.h>

namespace collector::flags {
namespace {

struct Fixture {
  FlagSet set{"prog"};
  BoolFlag* dev = set.Bool("initdev", false, "Initialize with development default values").flag;
  StringFlag* file = set.String("f", "agent.yml", "agent configuration file").flag;
  StringFlag* key = set.String("setkeypass", "", "<private key filename> - prompt").flag;
};

TEST(FlagSetTest, ParsesTheSyntaxOfTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string message;
    bool dev;
    std::string file;
    std::vector<std::string> rest;
  };
  using O = FlagSet::Outcome;
  const std::vector<Case> cases = {
      {{}, O::kOk, "", false, "agent.yml", {}},
      {{"-initdev"}, O::kOk, "", true, "agent.yml", {}},
      {{"--initdev=true", "-f", "x.yml"}, O::kOk, "", true, "x.yml", {}},
      {{"-initdev=false", "--f=y.yml"}, O::kOk, "", false, "y.yml", {}},
      {{"-initdev=T"}, O::kOk, "", true, "agent.yml", {}},
      {{"-f", "-initdev"}, O::kOk, "", false, "-initdev", {}},
      {{"run", "-initdev"}, O::kOk, "", false, "agent.yml", {"run", "-initdev"}},
      {{"--", "-initdev"}, O::kOk, "", false, "agent.yml", {"-initdev"}},
      {{"-", "-initdev"}, O::kOk, "", false, "agent.yml", {"-", "-initdev"}},
      {{"-nope"}, O::kError, "flag provided but not defined: -nope", false, "agent.yml", {}},
      {{"-initdev=maybe"},
       O::kError,
       "invalid boolean value \"maybe\" for -initdev: parse error",
       false,
       "agent.yml",
       {}},
      {{"-f"}, O::kError, "flag needs an argument: -f", false, "agent.yml", {}},
      {{"---x"}, O::kError, "bad flag syntax: ---x", false, "agent.yml", {}},
      {{"-h"}, O::kHelp, "", false, "agent.yml", {}},
      {{"--help"}, O::kHelp, "", false, "agent.yml", {}},
  };
  for (const auto& c : cases) {
    Fixture fx;
    auto r = fx.set.Parse(c.args);
    std::string args;
    for (const auto& a : c.args) args += a + " ";
    EXPECT_EQ(r.outcome, c.outcome) << args;
    EXPECT_EQ(r.message, c.message) << args;
    if (c.outcome != O::kOk) continue;
    EXPECT_EQ(fx.dev->Get(), c.dev) << args;
    EXPECT_EQ(fx.file->Get(), c.file) << args;
    EXPECT_EQ(r.rest, c.rest) << args;
  }
}

TEST(FlagSetTest, EachNameIsDefinedOnce) {
  Fixture fx;
  auto again = fx.set.Bool("initdev", true, "other");
  ASSERT_NE(again.err, nullptr);
  EXPECT_EQ(again.err->Error(), "flag redefined: initdev");
  EXPECT_EQ(again.flag, fx.dev) << "the first definition stays";
  EXPECT_FALSE(fx.dev->Get());
  EXPECT_EQ(fx.set.String("initdev", "", "").flag, nullptr);
}

TEST(FlagSetTest, UsageListsOptionsInNameOrder) {
  Fixture fx;
  fx.set.Bool("on", true, "starts on");
  fx.set.Bool("v", false, "two\nlines");
  EXPECT_EQ(fx.set.Usage(),
            "Usage of prog:\n"
            "  -f string\n    \tagent configuration file (default \"agent.yml\")\n"
            "  -initdev\n    \tInitialize with development default values\n"
            "  -on\n    \tstarts on (default true)\n"
            "  -setkeypass string\n    \t<private key filename> - prompt\n"
            "  -v\ttwo\n    \tlines\n");
}

}  // namespace
}  // namespace collector::flags
