#include "internal/messagetypes/class/class.h"

#include <gtest/gtest.h>

namespace internal::messagetypes::class_ {
namespace {

Function Fn(std::string name, int64_t prio, std::string cmd_line = "") {
  Function f;
  f.Name = std::move(name);
  f.Priority = prio;
  if (!cmd_line.empty()) {
    Command c;
    c.Name = "c";
    c.CommandLine = cmd_line;
    f.Commands.push_back(c);
  }
  return f;
}

TEST(Classifier, FuncCommandsFirstRegisteredWins) {
  Classifier a, b, c;
  a.PlatformFunctions = {Fn("f", 0, "uname")};
  b.PlatformFunctions = {Fn("f", 0, "uname")};
  c.SWFunctions = {Fn("f", 0, "rpm -qa")};
  FuncCommands reg;
  EXPECT_TRUE(a.UpdateFuncCommands(reg).empty());
  EXPECT_TRUE(b.UpdateFuncCommands(reg).empty());
  auto errs = c.UpdateFuncCommands(reg);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0]->Error(),
            "category:sw funcCmdName:f:c already initialized and has a different command line "
            "(uname != rpm -qa) - please check classifier definition");
  EXPECT_EQ(reg["f:c"]->CommandLine, "uname");
}

TEST(Classifier, AppendUpdateFunctionsReplacesAndSorts) {
  Classifier mine;
  mine.PlatformFunctions = {Fn("a", 5), Fn("b", 3)};
  mine.SWFunctions = {Fn("x", 1), Fn("y", 9)};
  Classifier other;
  other.PlatformFunctions = {Fn("b", 10), Fn("c", 4), Fn("c", 1)};
  mine.AppendUpdateFunctions(other);
  ASSERT_EQ(mine.PlatformFunctions.size(), 3u);
  EXPECT_EQ(mine.PlatformFunctions[0].Name, "b");
  EXPECT_EQ(mine.PlatformFunctions[1].Name, "a");
  EXPECT_EQ(mine.PlatformFunctions[2].Name, "c");
  EXPECT_EQ(mine.PlatformFunctions[2].Priority, 1);  // the later of two equal names stays
  EXPECT_EQ(mine.SWFunctions[0].Name, "y");          // sorted though the other list was empty
  EXPECT_EQ(mine.GetFunctionList().size(), 12u);
}

TEST(Classifier, SmallOperations) {
  EXPECT_FALSE((CommandFuncName{"f", ""}).IsDefined());
  EXPECT_TRUE((CommandFuncName{"f", "c"}).IsDefined());
  EXPECT_EQ((CommandFuncName{"f", "c"}).String(), "f:c");
  std::vector<Function> fs = {Fn("a", 2), Fn("b", 2), Fn("c", 1)};
  FunctionByPriority by{fs};
  EXPECT_FALSE(by.Less(0, 1));
  EXPECT_TRUE(by.Less(0, 2));
  EXPECT_EQ(by.Len(), 3u);
}

}  // namespace
}  // namespace internal::messagetypes::class_
