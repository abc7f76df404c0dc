// Port fall-back, reconnection and the factory's telnet branch against busybox telnetd with the
// fake network device, on 127.0.0.1.

#include "collector/executor/telnet/telnet.h"

#include <gtest/gtest.h>

#include <thread>

#include "collector/client/client.h"
#include "collector/client/connclient/semaphore.h"
#include "collector/client/connclient/testclient_test.h"
#include "collector/client/connclientshell/connclientshell.h"
#include "collector/client/connclientshell/shelltest_test.h"
#include "collector/discovery/classifier/classifier.h"
#include "collector/log/capture_test.h"
#include "internal/messagetypes/class/class.h"
#include "internal/tolmapi/tolmapi.h"
#include "library/clock/clock.h"
#include "library/runtime/runtime.h"
#include "tools/testsshd/testsshd.h"
#include "tools/testsupport/wait.h"
#include "tools/testtelnetd/testtelnetd.h"

namespace collector::executor::telnet {
namespace {

using namespace std::chrono_literals;
namespace api = internal::tolmapi;
namespace engine = collector::client::connclientshell;
namespace tc = collector::client::connclient::telnetclient;
namespace access_ns = internal::messagetypes::access;

std::string Text(const ErrMsg& err) { return err ? err->Error() : "<nil>"; }

int64_t SlotsInUse() {
  auto sem = collector::client::connclient::TelnetDeviceConnSemaphore().Lookup("127.0.0.1");
  return sem ? sem->Current.load() : 0;
}

class ExecutorTelnetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine::SetTiming(engine::Fast());
    tc::Timing t;
    t.first_prompt_wait = 5s;
    t.dial_retry_wait = 50ms;
    t.attempt_wait = 50ms;
    t.reconnect_wait = 50ms;
    tc::SetTiming(t);
    log_ = collector::log::CaptureAllLevels();
    device_ = std::make_shared<DeviceConfig>();
    device_->Addr = "127.0.0.1";
    device_->DeviceType = "networkos";
    access_.Name = "lab";
    access_.Username = "admin";
    access_.Password = library::encryption::EncryptedString("secret");
    access_.CredentialType = access_ns::CredentialTypeUserPass;
    ctx_ = api::UpdateConnClient(api::WithDeviceConfig(Context(), device_), nullptr);
    slots_before_ = SlotsInUse();
  }
  void TearDown() override {
    if (auto c = api::GetConnClient(ctx_)) (void)c->Close(ctx_, true);
    collector::client::SetConnector("telnet", nullptr);  // it holds rt_
    EXPECT_EQ(SlotsInUse(), slots_before_);
    engine::ResetTiming();
    tc::ResetTiming();
  }
  std::unique_ptr<tools::testtelnetd::Server> Telnetd() {
    auto [server, err] = tools::testtelnetd::Server::Start({"user admin secret"});
    EXPECT_TRUE(err.empty()) << err;
    return std::move(server);
  }

  // The clients' runtime, of the test's own (it outlives the context that holds them).
  library::runtime::Runtime rt_{library::clock::Real()};
  std::shared_ptr<collector::log::CaptureWriter> log_;
  std::shared_ptr<DeviceConfig> device_;
  AccessConfig access_;
  Context ctx_;
  int64_t slots_before_ = 0;
};

TEST_F(ExecutorTelnetTest, FallsBackToTheNextPort) {
  auto telnetd = Telnetd();
  ASSERT_NE(telnetd, nullptr);
  const int closed = tools::testsshd::FreePort();
  auto r = GetTelnetClient(ctx_, device_, access_, {closed, telnetd->port()}, 60s, 5s, rt_);
  ASSERT_EQ(r.err, nullptr) << Text(r.err);
  EXPECT_EQ(r.port, telnetd->port());
  auto client = api::GetConnClient(r.ctx);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->GetPort(), telnetd->port());
  EXPECT_EQ(log_->Count("trying to Telnet connect to: 127.0.0.1:" + std::to_string(closed)), 1);
  // A fresh privileged-mode state comes with the connection.
  EXPECT_FALSE(api::GetIsEnabled(r.ctx));
  EXPECT_EQ(api::GetIsEnabled(api::UpdateIsEnabled(r.ctx, true)), true);
}

TEST_F(ExecutorTelnetTest, EveryPortFailing) {
  const int a = tools::testsshd::FreePort(), b = tools::testsshd::FreePort();
  auto r = GetTelnetClient(ctx_, device_, access_, {a, b}, 60s, 5s, rt_);
  ASSERT_NE(r.err, nullptr);
  EXPECT_EQ(r.port, 0);
  const std::string text = r.err->Error();
  const std::string note_a =
      "failed to Telnet connect to:127.0.0.1:" + std::to_string(a) +
      " err:failed to retry dial connection to 127.0.0.1:" + std::to_string(a);
  const std::string note_b =
      ";failed to Telnet connect to:127.0.0.1:" + std::to_string(b) +
      " err:failed to retry dial connection to 127.0.0.1:" + std::to_string(b);
  EXPECT_TRUE(text.starts_with(note_a)) << text;
  EXPECT_NE(text.find(note_b), std::string::npos) << text;

  auto none = GetTelnetClient(ctx_, device_, access_, {}, 60s, 5s, rt_);
  ASSERT_NE(none.err, nullptr);
  EXPECT_EQ(none.err->Error(), "");
}

TEST_F(ExecutorTelnetTest, ReconnectAfterTheServerDropsTheConnection) {
  auto telnetd = Telnetd();
  ASSERT_NE(telnetd, nullptr);
  auto r = GetTelnetClient(ctx_, device_, access_, {telnetd->port()}, 60s, 5s, rt_);
  ASSERT_EQ(r.err, nullptr) << Text(r.err);
  const Context ctx = api::WithAccess(r.ctx, std::make_shared<AccessConfig>(access_));
  auto old = api::GetConnClient(ctx);
  auto* shell = dynamic_cast<tc::TelnetClient*>(old.get());
  ASSERT_NE(shell, nullptr);

  // The device hangs up; its client closes and gives its slot back.
  ASSERT_EQ(shell->Send(ctx, "exit\n"), nullptr);
  ASSERT_TRUE(tools::testsupport::PollUntil([&] { return old->IsClosed(); }));

  auto again = Reconnect(ctx);
  ASSERT_EQ(again.err, nullptr) << Text(again.err);
  auto fresh = std::dynamic_pointer_cast<tc::TelnetClient>(api::GetConnClient(again.ctx));
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, old);
  EXPECT_EQ(&fresh->Runtime(), &rt_);  // the runtime of the client it replaces
  EXPECT_FALSE(fresh->IsClosed());
  EXPECT_EQ(fresh->GetPort(), telnetd->port());
  EXPECT_EQ(fresh->GetTimeout(), std::chrono::nanoseconds(60s));
  EXPECT_EQ(fresh->GetCurrentPrompt(), "router1>");
  // Every context that shares the cell sees the new client.
  EXPECT_EQ(api::GetConnClient(ctx_), fresh);
  EXPECT_EQ(SlotsInUse(), slots_before_ + 1);
  auto cmd = fresh->ExecuteCommand(again.ctx, "show nothing", {});
  EXPECT_EQ(cmd.err, nullptr) << Text(cmd.err);
  EXPECT_NE(cmd.content.find("% Invalid input"), std::string::npos) << cmd.content;
}

TEST_F(ExecutorTelnetTest, ContainerCheckedOnceLoggedIn) {
  auto [telnetd, err] = tools::testtelnetd::Server::Start(
      {"user admin secret", "enable-password cisco", "command show container web",
       "web: running, up 3 days", "end", "command show container db", "db: exited (1) 2 hours ago",
       "end"});
  ASSERT_TRUE(err.empty()) << err;
  auto def = std::make_shared<internal::messagetypes::class_::Container>();
  def->ConnectType = "commandline";
  def->RunningCommand = "show container $device{containerid}";
  def->RunningValidateRegex = R"($device{containerid}: running\b)";
  def->RunningValidateExitCode = -1;
  collector::discovery::classifier::SetContainerProtocols({{"docker", def}});
  device_->ContainerProtocol = "docker";
  device_->HostPrivilegeType = "sudo";
  access_.Privileged = library::encryption::EncryptedString("cisco");

  struct Case {
    std::string container;
    std::string err;  // empty: running
  };
  for (const Case& c :
       {Case{"web", ""}, Case{"db", "CheckContainerRunning - containerID:db is not running\n"}}) {
    SCOPED_TRACE(c.container);
    device_->ContainerID = c.container;
    auto r = GetTelnetClient(ctx_, device_, access_, {telnetd->port()}, 60s, 5s, rt_);
    EXPECT_EQ(Text(r.err), c.err.empty() ? "<nil>" : c.err);
    EXPECT_EQ(r.port, telnetd->port());
    // The client stays connected whatever the check found.
    auto client = api::GetConnClient(r.ctx);
    ASSERT_NE(client, nullptr);
    EXPECT_FALSE(client->IsClosed());
    ASSERT_EQ(client->Close(r.ctx, true), nullptr);
  }
  collector::discovery::classifier::SetContainerProtocols({});
}

TEST_F(ExecutorTelnetTest, ReconnectRefusesAnotherKindOfClient) {
  auto ssh = std::make_shared<collector::client::connclient::TestClient>("ssh");
  const Context ctx = collector::client::connclient::StoreConnClient(ctx_, ssh);
  auto r = Reconnect(ctx);
  ASSERT_NE(r.err, nullptr);
  EXPECT_EQ(r.err->Error(),
            "Invalid connclient type - expecting *telnetclient.TelnetClient got "
            "*connclient.TestClient");
  EXPECT_EQ(api::GetConnClient(r.ctx), ssh);
  api::UpdateConnClient(ctx_, nullptr);
}

TEST_F(ExecutorTelnetTest, FactoryConnectsThroughTheConnector) {
  auto telnetd = Telnetd();
  ASSERT_NE(telnetd, nullptr);
  InstallConnector(rt_);
  auto credential = std::make_shared<AccessConfig>(access_);

  // A port that cannot be dialled marks telnet failed for the device's next credentials.
  device_->Properties["telnetport"] = std::to_string(tools::testsshd::FreePort());
  auto failed = collector::client::NewFailedConnect(*device_);
  auto miss = collector::client::GetConnClient(ctx_, failed, device_, credential);
  ASSERT_NE(miss.err, nullptr);
  EXPECT_EQ(miss.protocol, "unknown");
  EXPECT_TRUE(failed.at("telnet"));

  device_->Properties["telnetport"] = std::to_string(telnetd->port());
  failed = collector::client::NewFailedConnect(*device_);
  auto r = collector::client::GetConnClient(ctx_, failed, device_, credential);
  ASSERT_EQ(r.err, nullptr) << Text(r.err) << r.dsdc;
  EXPECT_EQ(r.protocol, "telnet");
  EXPECT_EQ(r.port, telnetd->port());
  EXPECT_EQ(device_->DeviceProtocol, "telnet");
  EXPECT_FALSE(failed.at("telnet"));
  EXPECT_EQ(api::GetConnClient(r.ctx)->GetConnProtocolType(), "telnet");
  EXPECT_EQ(&std::dynamic_pointer_cast<tc::TelnetClient>(api::GetConnClient(r.ctx))->Runtime(),
            &rt_);  // the connector's
  EXPECT_EQ(api::GetAccess(r.ctx)->Username, "admin");
}

}  // namespace
}  // namespace collector::executor::telnet
