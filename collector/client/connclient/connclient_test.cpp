#include "collector/client/connclient/connclient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "collector/client/connclient/testclient_test.h"
#include "collector/log/capture_test.h"
#include "internal/tolmapi/tolmapi.h"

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

TEST(ConnClientStructTest, AccessorsAndAClosePerformedOnceAcrossTasks) {
  auto client = std::make_shared<TestClient>();
  client->Host = "10.0.0.1";
  client->Port = 2222;
  client->ConnClientType.Set("command");
  EXPECT_EQ(client->GetHostPort(), "10.0.0.1:2222");
  EXPECT_EQ(client->GetConnType(), "command");
  EXPECT_FALSE(client->IsClosed());

  // Several tasks close it while others change and read its connection type.
  std::vector<std::thread> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.emplace_back([client, i] {
      if (i % 2) {
        client->SetConnType(i % 4 == 1 ? "commandmulti" : "command");
        EXPECT_FALSE(client->GetConnType().empty());
      }
      EXPECT_EQ(client->Close(Context(), false), nullptr);
      EXPECT_TRUE(client->IsClosed());
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(client->closes.load(), 1);
}

TEST(ConnClientStructTest, StoredClientIsSeenByEveryDerivedContext) {
  auto capture = collector::log::CaptureAllLevels();
  // The cell is attached once; contexts made from it later share it.
  Context holder = internal::tolmapi::UpdateConnClient(Context(), nullptr);
  Context derived = internal::tolmapi::WithTraceID(holder, "t1");
  auto first = std::make_shared<TestClient>();
  auto second = std::make_shared<TestClient>();
  EXPECT_EQ(StoreConnClient(derived, first).Value("connclient"), derived.Value("connclient"));
  EXPECT_EQ(internal::tolmapi::GetConnClient(holder), first);
  // A replacement made through one context (a reconnect) is seen through all of them.
  StoreConnClient(holder, second);
  EXPECT_EQ(internal::tolmapi::GetConnClient(derived), second);
  EXPECT_NE(capture->Text().find("Update ConnClient to *connclient.TestClient 0x"),
            std::string::npos);

  // Without a cell, the returned context holds a new one.
  Context bare = internal::tolmapi::WithTraceID(Context(), "t2");
  Context stored = StoreConnClient(bare, first);
  EXPECT_EQ(internal::tolmapi::GetConnClient(bare), nullptr);
  EXPECT_EQ(internal::tolmapi::GetConnClient(stored), first);
}

}  // namespace
}  // namespace collector::client::connclient
