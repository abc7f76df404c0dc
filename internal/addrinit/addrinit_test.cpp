#include "internal/addrinit/addrinit.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/addrinit/address/address.h"
#include "platform/platform.h"

namespace internal::addrinit {
namespace {

class FakeHost : public platform::HostIF {
 public:
  platform::TextResult Hostname() override { return host; }
  platform::InterfacesResult Interfaces() override { return {nics, nics_err}; }
  platform::TextResult MachineID() override { return machine; }
  std::optional<std::string> LookupEnv(const std::string& name) override {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  }

  platform::TextResult host{"box1", nullptr};
  platform::TextResult machine{"abc123", nullptr};
  std::vector<platform::NetInterface> nics;
  library::errors::ErrMsg nics_err;
  std::map<std::string, std::string> env;
};

class AddrInitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = platform::SetHost(host_);
    ResetForTest();
  }
  void TearDown() override {
    platform::SetHost(old_);
    ResetForTest();
  }
  std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
  std::shared_ptr<platform::HostIF> old_;
};

TEST_F(AddrInitTest, AgentIdentityReadsNoDeploymentSettings) {
  host_->env = {{"CLUSTER", "C1"}, {"CUSTOMER_PREFIX", "P"}};
  testing::internal::CaptureStdout();
  (void)Initialize("agent");  // the outcome is read below
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  Identity id = Current();
  EXPECT_EQ(id.ServiceName, "agent");
  EXPECT_EQ(ServiceName(), "agent");
  EXPECT_EQ(id.ServiceID, "agent-service/" + id.ServicePrivateIP);
  EXPECT_EQ(ServiceID(), id.ServiceID);
  EXPECT_EQ(id.Cluster, "");
  EXPECT_EQ(id.CustomerPrefix, "");
  EXPECT_EQ(id.ServicePort, "");
  EXPECT_EQ(id.BaseDomain, kDefaultBaseDomain);
  EXPECT_FALSE(IsCollector());
  EXPECT_EQ(GetServiceID("agent", "10.1.2.3", ""), "agent-service/10.1.2.3");
  EXPECT_EQ(GetServiceID("config", "10.1.2.3", "3020"), "config-service/10.1.2.3:3020");
}

TEST_F(AddrInitTest, ServiceAddresses) {
  host_->env = {{"ENV", "development"},       {"CLUSTER", "East1"},
                {"AWS_REGION", "EU-WEST-1"},  {"CUSTOMER_PREFIX", "Acme"},
                {"BASE_DOMAIN", "Corp.Test"}, {"CONTACT_EMAIL_SUPPORT", "help@corp.test"}};
  (void)Initialize("config");  // the outcome is read below
  Identity id = Current();
  EXPECT_EQ(id.Cluster, "east1");
  EXPECT_EQ(id.AWSRegion, "eu-west-1");
  EXPECT_EQ(id.CustomerPrefix, "acme");
  EXPECT_EQ(id.ServiceAddress, "https://east1.corp.test:3020");
  EXPECT_EQ(id.ConfigServiceAddress, "https://east1.corp.test:3020");
  EXPECT_EQ(id.DispatchServiceAddress, "wss://east1.corp.test:3080");
  EXPECT_EQ(id.AuthServiceAddress, "https://auth-east1.corp.test:3010");
  EXPECT_EQ(id.EmailServiceAddress, "://east1.corp.test");
  EXPECT_EQ(id.SupportEmail, "help@corp.test");
  EXPECT_EQ(id.ServiceID, "config-service/" + id.ServicePrivateIP + ":3020");
  EXPECT_EQ(GetAddress("config", {{.IncludeAppPath = true}}),
            "https://east1.corp.test:3020/config");
  EXPECT_EQ(GetAddress("config", {{.NoPorts = true}}), "https://east1.corp.test");
  EXPECT_EQ(GetAddress("auth", {{.NoPorts = true}, {.NoPrefix = true}}), "https://east1.corp.test");
  EXPECT_EQ(GetAddress("webuser", {{.NoPorts = true, .IncludeAppPath = true}}),
            "https://east1.corp.test/app");

  host_->env["ENV"] = "development,onpremise";
  (void)Initialize("config");  // the outcome is read below
  EXPECT_EQ(GetAddress("config"), "https://east1.corp.test") << "no ports on premises";
}

TEST_F(AddrInitTest, CloudServicesNeedTheirSettings) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  host_->env = {{"AWS_REGION", "x"}, {"CUSTOMER_PREFIX", "p"}};
  EXPECT_EXIT(Initialize("config"), testing::ExitedWithCode(1), "");
  host_->env = {{"REGION", "old"}, {"CUSTOMER_PREFIX", "p"}};
  EXPECT_EXIT(Initialize("config"), testing::ExitedWithCode(1), "") << "AWS_REGION outside dev";
  host_->env = {{"CLUSTER", "c"}, {"AWS_REGION", "x"}};
  EXPECT_EXIT(Initialize("config"), testing::ExitedWithCode(1), "");
  host_->env = {{"ENV", "development"}, {"REGION", "Old"}, {"CUSTOMER_PREFIX", "p"}};
  testing::internal::CaptureStdout();
  (void)Initialize("config");  // the outcome is read below
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "missing env CLUSTER. Trying old REGION.\n");
  EXPECT_EQ(Current().Cluster, "old");
  EXPECT_EQ(Current().AWSRegion, "us-east-1");
}

TEST_F(AddrInitTest, OutboundAddressOfARoute) {
  auto r = address::InitIPAddress("127.0.0.1:9");
  EXPECT_EQ(r.err, nullptr);
  EXPECT_EQ(r.addr, "127.0.0.1");
  auto bad = address::InitIPAddress("no-port");
  ASSERT_NE(bad.err, nullptr);
  EXPECT_EQ(bad.err->Error().rfind("failed to open connection to udp:no-port - err: ", 0), 0u);
}

TEST_F(AddrInitTest, MACAddressMatchesTheAddressExactly) {
  host_->nics = {
      {1, "eth0", {0xAA, 0, 0, 0, 0, 0x30}, {"10.1.2.30/24"}, true, false},
      {2, "eth1", {0xBB, 0, 0, 0, 0, 0x03}, {"fe80::1/64", "10.1.2.3/24"}, true, false},
      {3, "tun0", {0, 0, 0, 0, 0, 0, 0, 0xe0}, {"10.9.0.1/32"}, true, false},
      {4, "wg0", {}, {"10.8.0.1/24"}, true, false},
      {5, "eth2", {0xBB, 0, 0, 0, 0, 0x03}, {"10.7.0.1/24"}, true, false},
  };
  auto r = address::InitMACMergeIDAddress("10.1.2.3");
  EXPECT_EQ(r.err, nullptr);
  EXPECT_EQ(r.mac, "bb:00:00:00:00:03");
  EXPECT_EQ(r.merge_id, "aa:00:00:00:00:30;bb:00:00:00:00:03");
  EXPECT_EQ(address::InitMACAddress("10.8.0.1").addr, "00:00:00:00:00:00");
  EXPECT_EQ(address::InitMACAddress("10.1.2").addr, "");
  EXPECT_EQ(address::InitMACAddress("").addr, "");

  host_->nics_err = library::errors::Errorf("no netlink");
  auto failed = address::InitMACAddress("10.1.2.3");
  ASSERT_NE(failed.err, nullptr);
  EXPECT_EQ(failed.err->Error(), "unable to get system interfaces - err: no netlink");
}

TEST_F(AddrInitTest, MergeIDOfTheHost) {
  EXPECT_EQ(address::InitMergeID().addr, "abc123;box1");
  host_->machine = {"", library::errors::Errorf("open /etc/machine-id: denied")};
  auto r = address::InitMergeID();
  EXPECT_EQ(r.addr, "");
  ASSERT_NE(r.err, nullptr);
  EXPECT_EQ(r.err->Error(), "open /etc/machine-id: denied");
}

}  // namespace
}  // namespace internal::addrinit
