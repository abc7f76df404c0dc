#include "platform/platform.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

namespace platform {
namespace {

TEST(LinuxHostTest, HostFacts) {
  auto host = Host();
  char name[256] = {};
  ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
  auto h = host->Hostname();
  EXPECT_EQ(h.err, nullptr);
  EXPECT_EQ(h.value, name);

  std::ifstream in("/etc/machine-id");
  std::string want;
  if (in >> want) {
    auto id = host->MachineID();
    EXPECT_EQ(id.err, nullptr);
    EXPECT_EQ(id.value, want);
  }

  setenv("PLATFORM_TEST_VAR", "v1", 1);
  EXPECT_EQ(host->LookupEnv("PLATFORM_TEST_VAR"), "v1");
  EXPECT_EQ(Getenv("PLATFORM_TEST_VAR"), "v1");
  unsetenv("PLATFORM_TEST_VAR");
  EXPECT_EQ(host->LookupEnv("PLATFORM_TEST_VAR"), std::nullopt);
  EXPECT_EQ(Getenv("PLATFORM_TEST_VAR"), "");
}

TEST(LinuxHostTest, InterfacesIncludeLoopback) {
  auto r = Host()->Interfaces();
  ASSERT_EQ(r.err, nullptr);
  const NetInterface* lo = nullptr;
  for (const auto& nic : r.interfaces) {
    if (nic.loopback) lo = &nic;
  }
  ASSERT_NE(lo, nullptr);
  EXPECT_GT(lo->index, 0);
  EXPECT_TRUE(lo->hardware_addr.empty());
  EXPECT_NE(std::find(lo->addrs.begin(), lo->addrs.end(), "127.0.0.1/8"), lo->addrs.end());
  for (size_t i = 1; i < r.interfaces.size(); ++i) {
    EXPECT_LT(r.interfaces[i - 1].index, r.interfaces[i].index);
  }
}

TEST(LinuxHostTest, SignalsReachTheCallbackWithoutEndingTheProcess) {
  library::chans::Channel<int> ch(1);
  ASSERT_EQ(Host()->OnSignals({kSignalTerminate, kSignalInterrupt},
                              [ch](int sig) mutable { (void)ch.TrySend(sig); }),
            nullptr);
  ASSERT_EQ(::raise(SIGTERM), 0);
  auto got = ch.ReceiveFor(std::chrono::seconds(30));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, kSignalTerminate);
  // A full channel drops further signals instead of blocking the relay.
  ::raise(SIGINT);
  ::raise(SIGINT);
  got = ch.ReceiveFor(std::chrono::seconds(30));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, kSignalInterrupt);
}

// A callback runs on the relay for each signal, with its number.
TEST(LinuxHostTest, SignalsReachTheCallback) {
  library::chans::Channel<int> ch(4);
  ASSERT_EQ(Host()->OnSignals({SIGUSR1, SIGUSR2}, [ch](int sig) mutable { (void)ch.TrySend(sig); }),
            nullptr);
  ASSERT_EQ(::raise(SIGUSR2), 0);
  auto got = ch.ReceiveFor(std::chrono::seconds(30));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, SIGUSR2);
  ASSERT_EQ(::raise(SIGUSR1), 0);
  got = ch.ReceiveFor(std::chrono::seconds(30));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, SIGUSR1);
}

TEST(LinuxHostTest, TheRegistryIsTheFileTheSettingNames) {
  const std::string setting(kRegistryFileSetting);
  ::unsetenv(setting.c_str());
  auto [key, err] = Host()->OpenRegKey(kHKeyLocalMachine, "SOFTWARE", kKeyQueryValue);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "no registry on this host: AGENT_REGISTRY_FILE names no registry file");
  ::setenv(setting.c_str(), "/nonexistent/registry.reg", 1);
  auto missing = Host()->OpenRegKey(kHKeyLocalMachine, "SOFTWARE", kKeyQueryValue);
  ASSERT_NE(missing.err, nullptr);
  EXPECT_EQ(
      missing.err->Error().rfind("unable to read the registry file /nonexistent/registry.reg", 0),
      0u);
  ::unsetenv(setting.c_str());
}

TEST(PlatformTest, HardwareAddrText) {
  EXPECT_EQ(HardwareAddrText({}), "");
  EXPECT_EQ(HardwareAddrText({0x00, 0x1A, 0xff, 0x0b}), "00:1a:ff:0b");
}

}  // namespace
}  // namespace platform
