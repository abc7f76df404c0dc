#include "collector/client/connclient/connclient.h"

#include <gtest/gtest.h>

namespace collector::client::connclient {
namespace {

using namespace std::chrono_literals;

TEST(ExecuteCommandOptionsTest, EmptyListMergesToDefaults) {
  ExecuteCommandOptions none;
  EXPECT_EQ(none.GetTimeout(), 120s);
  EXPECT_FALSE(none.GetSudo() || none.GetHostExec() || none.GetSkipGetPrompt() ||
               none.GetNoShellWrapper() || none.GetIgnorePrivilegeType());
  EXPECT_EQ(none.GetPrefixPath(), "");
  EXPECT_FALSE(none.GetVars().HasVars());
  EXPECT_EQ(none.GetParams(), nullptr);
}

TEST(ExecuteCommandOptionsTest, MergeRules) {
  ExecuteCommandOption a, b, c;
  a.Timeout = -5s;
  b.Timeout = 0s;
  c.Timeout = 30s;
  a.Sudo = false;
  c.Sudo = true;
  b.PrefixPath = "/opt/bin";
  c.PrefixPath = "/other";
  auto repo_only = std::make_shared<MonitorConfigVars>();
  repo_only->RepoMap_flat["k"] = library::encryption::EncryptedString("v");
  auto env = std::make_shared<MonitorConfigVars>();
  env->EnvMap_flat["E"] = "1";
  a.Vars = repo_only;
  c.Vars = env;
  c.Params = {{"p", "1"}};
  ExecuteCommandOptions opts{a, b, c};
  EXPECT_EQ(opts.GetTimeout(), 30s);
  EXPECT_TRUE(opts.GetSudo());
  EXPECT_EQ(opts.GetPrefixPath(), "/opt/bin");
  EXPECT_EQ(opts.GetVars().EnvMap_flat.at("E"), "1");  // repository-only variables passed over
  ASSERT_NE(opts.GetParams(), nullptr);
  EXPECT_EQ(opts.GetParams()->at("p"), "1");
}

}  // namespace
}  // namespace collector::client::connclient
