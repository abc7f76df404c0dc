#include "internal/messagetypes/access/access.h"

#include <gtest/gtest.h>

namespace internal::messagetypes::access {
namespace {

std::shared_ptr<AccessConfig> WithNetworks(std::string id, std::vector<std::string> nets) {
  auto a = std::make_shared<AccessConfig>();
  a->AccessID = std::move(id);
  a->Networks = std::move(nets);
  return a;
}

TEST(Access, RemoveInvalidNetwork) {
  std::vector<std::shared_ptr<AccessConfig>> in = {
      WithNetworks("none", {}),
      WithNetworks("first", {"10.0.0.0/8", "not a network"}),
      WithNetworks("bad-first", {"not a network", "10.0.0.0/8"}),
      WithNetworks("other", {"192.168.0.0/16"}),
      WithNetworks("v6", {"fd00::/8"}),
      WithNetworks("trimmed", {" 10.1.0.0/16 "}),
  };
  std::vector<std::string> kept;
  for (const auto& a : RemoveInvalidNetwork("10.1.2.3", in)) kept.push_back(a->AccessID);
  EXPECT_EQ(kept, (std::vector<std::string>{"none", "first", "trimmed"}));
  kept.clear();
  for (const auto& a : RemoveInvalidNetwork("fd12::1", in)) kept.push_back(a->AccessID);
  EXPECT_EQ(kept, (std::vector<std::string>{"none", "v6"}));
}

TEST(Access, LocalCredentialAndTypeNames) {
  auto a = NewLocalAccessConfig("agent");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->CredentialType, CredentialTypeLocal);
  EXPECT_EQ(a->Name, "agent-local");
  EXPECT_EQ(NewLocalAccessConfig("proxy")->Name, "collector-local");
  EXPECT_EQ(NewLocalAccessConfig("collector")->Name, "collector-local");
  EXPECT_EQ(NewLocalAccessConfig("ssh"), nullptr);
  EXPECT_EQ(GetCredentialTypeString(1), "CredentialTypeSSHPKI");
  EXPECT_EQ(GetCredentialTypeString(5), "CredentialTypeUnknown");
  EXPECT_EQ(GetCredentialTypeString(-1), "CredentialTypeUnknown");
}

}  // namespace
}  // namespace internal::messagetypes::access
