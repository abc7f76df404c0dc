// Acquisition over a device's ports, the two reconnections and the factory's SSH branch,
// against a real sshd on 127.0.0.1.
#include "collector/executor/ssh/ssh.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "collector/client/client.h"
#include "collector/client/connclient/localclient/localclient.h"
#include "collector/client/connclient/semaphore.h"
#include "collector/client/connclient/sshclient/sshclient.h"
#include "collector/client/connclientshell/connclientshell.h"
#include "collector/log/capture_test.h"
#include "internal/tolmapi/tolmapi.h"
#include "library/clock/clock.h"
#include "library/runtime/runtime.h"
#include "tools/testsshd/testsshd.h"
#include "tools/testsupport/tempdir.h"
#include "tools/testsupport/wait.h"

namespace collector::executor::ssh {
namespace {

using namespace std::chrono_literals;
namespace api = internal::tolmapi;
namespace sc = collector::client::connclient::sshclient;
namespace cc = collector::client::connclient;
namespace testsshd = tools::testsshd;

class AcquisitionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testsshd::Options o;
    o.users[0].shell = "/bin/bash";
    server_.Start(o);
  }
  static void TearDownTestSuite() { server_.Stop(); }

  void SetUp() override {
    if (!server_.err().empty()) GTEST_SKIP() << server_.err();
    log_ = collector::log::CaptureAllLevels();
    sc::SetKnownHostsFile((dir_ / "known_hosts").string());
    sc::Timing t;
    t.dial_retry = 20ms;
    t.session_retry = 20ms;
    t.shell_retry = 20ms;
    sc::SetTiming(t);
    collector::client::connclientshell::Timing shell;
    shell.prompt_wait = 1s;
    shell.flush_quiet = 300ms;
    shell.extra_read_wait = 500ms;
    collector::client::connclientshell::SetTiming(shell);
    SetReconnectWait(10ms);
  }
  void TearDown() override {
    collector::client::SetConnector("ssh", nullptr);  // it holds rt_
    sc::ResetTiming();
    collector::client::connclientshell::ResetTiming();
    SetReconnectWait(10s);
  }

  std::shared_ptr<DeviceConfig> Device(const std::string& conn_type) {
    auto d = std::make_shared<DeviceConfig>();
    d->Addr = "127.0.0.1";
    d->ConnType = conn_type;
    d->DeviceType = "serveros";
    return d;
  }
  std::shared_ptr<AccessConfig> Access(const std::string& password) {
    auto a = std::make_shared<AccessConfig>();
    a->Name = "cred";
    a->Username = server_->user().name;
    a->Password = library::encryption::EncryptedString(password);
    return a;
  }
  Context Ctx(const std::shared_ptr<DeviceConfig>& d) {
    return api::WithDeviceConfig(Context(), d);
  }
  int Port() const { return server_->port(); }

  static inline testsshd::SuiteServer server_;
  // The clients' runtime, of the test's own (it outlives the contexts that hold them).
  library::runtime::Runtime rt_{library::clock::Real()};
  std::shared_ptr<collector::log::CaptureWriter> log_;
  tools::testsupport::TempDir dir_{"sshexec"};
};

TEST_F(AcquisitionTest, PortsAreTriedInOrder) {
  auto device = Device("commandmulti");
  const int closed = testsshd::FreePort();
  auto r = GetSSHClient(Ctx(device), device, Access(server_->user().password), {closed, Port()},
                        60s, 10s, rt_);
  ASSERT_EQ(r.err, nullptr);
  EXPECT_EQ(r.port, Port());
  const std::string log = log_->Text();
  EXPECT_NE(log.find("trying to SSH connect to: 127.0.0.1:" + std::to_string(closed)),
            std::string::npos);
  EXPECT_NE(log.find("trying to SSH connect to: 127.0.0.1:" + std::to_string(Port())),
            std::string::npos);
  auto client = api::GetConnClient(r.ctx);
  ASSERT_NE(client, nullptr);
  EXPECT_FALSE(api::GetIsEnabled(r.ctx));
  (void)client->Close(r.ctx, true);
}

TEST_F(AcquisitionTest, EveryPortFailingGivesOneNoteEach) {
  auto device = Device("commandmulti");
  const int a = testsshd::FreePort(), b = testsshd::FreePort();
  auto r = GetSSHClient(Ctx(device), device, Access("x"), {a, b}, 60s, 10s, rt_);
  ASSERT_NE(r.err, nullptr);
  EXPECT_EQ(r.port, 0);
  const std::string pa = "127.0.0.1:" + std::to_string(a), pb = "127.0.0.1:" + std::to_string(b);
  const std::string first = "failed to SSH connect to:" + pa +
                            " err:failed to retry dial connection to " + pa + ": dial tcp " + pa +
                            ": connect: connection refused";
  const std::string second = "failed to SSH connect to:" + pb +
                             " err:failed to retry dial connection to " + pb + ": dial tcp " + pb +
                             ": connect: connection refused";
  EXPECT_EQ(r.err->Error(), first + ";" + second + ": failed to retry dial connection to " + pb +
                                ": dial tcp " + pb + ": connect: connection refused");
  // No port list: an error with an empty text.
  auto none = GetSSHClient(Ctx(device), device, Access("x"), {}, 60s, 10s, rt_);
  ASSERT_NE(none.err, nullptr);
  EXPECT_EQ(none.err->Error(), "");
  // A credential that cannot make a configuration stops before any port.
  auto local = Access("x");
  local->CredentialType = internal::messagetypes::access::CredentialTypeLocal;
  auto cfg = GetSSHClient(Ctx(device), device, local, {Port()}, 60s, 10s, rt_);
  ASSERT_NE(cfg.err, nullptr);
  EXPECT_EQ(cfg.err->Error(),
            "failed to get ssh configuration - addr:127.0.0.1: Invalid access type: "
            "CredentialTypeLocal");
}

TEST_F(AcquisitionTest, CredentialForcesTheShell) {
  auto device = Device("command");
  auto access = Access(server_->user().password);
  access->SSHShell = true;
  auto r = GetSSHClient(Ctx(device), device, access, {Port()}, 60s, 10s, rt_);
  ASSERT_EQ(r.err, nullptr);
  auto shell = std::dynamic_pointer_cast<sc::SSHShellClient>(api::GetConnClient(r.ctx));
  ASSERT_NE(shell, nullptr);
  EXPECT_EQ(device->ConnType, "shell");
  auto out = shell->ExecuteCommand(r.ctx, "echo via-shell", {});
  EXPECT_EQ(out.content, "via-shell");
  (void)shell->Close(r.ctx, true);
}

TEST_F(AcquisitionTest, ReconnectionToShellAndBackToCommand) {
  auto device = Device("commandmulti");
  auto r =
      GetSSHClient(Ctx(device), device, Access(server_->user().password), {Port()}, 60s, 10s, rt_);
  ASSERT_EQ(r.err, nullptr);
  auto exec = api::GetConnClient(r.ctx);

  auto to_shell = ReconnectSSHShell(r.ctx);
  ASSERT_EQ(to_shell.err, nullptr);
  auto shell = std::dynamic_pointer_cast<sc::SSHShellClient>(to_shell.client);
  ASSERT_NE(shell, nullptr);
  EXPECT_EQ(api::GetConnClient(to_shell.ctx), to_shell.client);
  EXPECT_EQ(shell->SSHClientRef(), exec);  // the same exec client, connected again
  EXPECT_EQ(shell->ExecuteCommand(to_shell.ctx, "echo in-shell", {}).content, "in-shell");
  EXPECT_NE(log_->Text().find("Switching to SSHShell"), std::string::npos);

  // A shell opened again on a shell client.
  auto again = ReconnectSSHShell(to_shell.ctx);
  ASSERT_EQ(again.err, nullptr);
  EXPECT_NE(log_->Text().find("Reconnecting SSHShell"), std::string::npos);
  EXPECT_TRUE(shell->IsClosed() == false);

  auto to_command = ReconnectSSHCommand(again.ctx);
  ASSERT_EQ(to_command.err, nullptr);
  auto command = std::dynamic_pointer_cast<sc::SSHClient>(to_command.client);
  ASSERT_NE(command, nullptr);
  EXPECT_NE(command, exec);  // a new client
  EXPECT_EQ(command->GetConnType(), "command");
  EXPECT_EQ(device->ConnType, "command");
  EXPECT_NE(log_->Text().find("Switching to SSHCommand"), std::string::npos);
  auto out = command->ExecuteCommand(to_command.ctx, "echo in-command", {});
  EXPECT_EQ(out.content, "in-command");
  EXPECT_TRUE(command->IsClosed());  // "command" closes after each command
  // Only one connection of this test holds a slot, and none once it is closed.
  EXPECT_EQ(cc::SSHDeviceConnSemaphore().Lookup("127.0.0.1")->Current.load(), 0);
}

TEST_F(AcquisitionTest, ReconnectionLeavesOtherClientsAndTestRunsAlone) {
  auto device = Device("local");
  auto local = cc::localclient::NewLocalClient(Ctx(device), device, {}, 10s);
  for (auto reconnect : {&ReconnectSSHShell, &ReconnectSSHCommand}) {
    auto r = reconnect(local.ctx);
    EXPECT_EQ(r.err, nullptr);
    EXPECT_EQ(r.client, api::GetConnClient(local.ctx));
    auto t = reconnect(local.ctx.With(std::string(api::kTest), std::string("true")));
    EXPECT_EQ(t.err, nullptr);
    EXPECT_EQ(t.client, nullptr);
  }
}

TEST_F(AcquisitionTest, ReconnectionWaitsTenSecondsOnTheClock) {
  // The client is built on the runtime handed in, here one on a fake clock.
  library::clock::FakeClock clock;
  library::runtime::Runtime rt(clock);
  auto device = Device("commandmulti");
  auto r =
      GetSSHClient(Ctx(device), device, Access(server_->user().password), {Port()}, 60s, 10s, rt);
  ASSERT_EQ(r.err, nullptr);
  SetReconnectWait(10s);
  auto exec = api::GetConnClient(r.ctx);
  auto done = std::async(std::launch::async, [&] { return ReconnectSSHCommand(r.ctx); });
  // Once the close is done the only waiter is the pause before reopening.
  ASSERT_TRUE(tools::testsupport::PollUntil([&] { return exec->IsClosed(); }));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  const std::size_t waiting = clock.Waiters();
  clock.Advance(9s);
  EXPECT_EQ(clock.Waiters(), waiting);  // the pause did not end (Advance fires what is due)
  EXPECT_EQ(log_->Text().find("Reconnecting SSHCommand"), std::string::npos);
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
  clock.Advance(1s);
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  auto again = done.get();
  EXPECT_EQ(again.err, nullptr);
  // The client reopened is on the runtime of the one it replaces.
  auto reopened = std::dynamic_pointer_cast<sc::SSHClient>(again.client);
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(&reopened->Runtime(), &rt);
  if (again.client) (void)again.client->Close(again.ctx, true);
}

TEST_F(AcquisitionTest, FactoryMarksAClosedPortFailedAndTheNextCredentialSkipsIt) {
  InstallConnector(rt_);
  auto device = Device("commandmulti");
  const int closed = testsshd::FreePort();
  device->Properties["sshport"] = std::to_string(closed);
  auto failed = collector::client::NewFailedConnect(*device);
  auto first = collector::client::GetConnClient(Ctx(device), failed, device, Access("x"));
  ASSERT_NE(first.err, nullptr);
  EXPECT_EQ(first.protocol, "unknown");
  EXPECT_TRUE(failed["ssh"]);
  EXPECT_NE(first.err->Error().find("connection refused"), std::string::npos);
  auto second = collector::client::GetConnClient(Ctx(device), failed, device,
                                                 Access(server_->user().password));
  ASSERT_NE(second.err, nullptr);
  EXPECT_NE(second.dsdc.find(" - already failed to connect - skipping ssh (port [" +
                             std::to_string(closed) + "]): "),
            std::string::npos)
      << second.dsdc;

  // A good port connects through the factory, and a wrong password leaves SSH open.
  device->Properties["sshport"] = std::to_string(Port());
  auto fresh = collector::client::NewFailedConnect(*device);
  auto bad = collector::client::GetConnClient(Ctx(device), fresh, device, Access("wrong"));
  ASSERT_NE(bad.err, nullptr);
  EXPECT_FALSE(fresh["ssh"]);
  EXPECT_NE(bad.err->Error().find("authenticate failed"), std::string::npos) << bad.err->Error();
  auto good = collector::client::GetConnClient(Ctx(device), fresh, device,
                                               Access(server_->user().password));
  ASSERT_EQ(good.err, nullptr);
  EXPECT_EQ(good.protocol, "ssh");
  EXPECT_EQ(good.port, Port());
  EXPECT_EQ(&std::dynamic_pointer_cast<sc::SSHClient>(api::GetConnClient(good.ctx))->Runtime(),
            &rt_);  // the connector's
  (void)api::GetConnClient(good.ctx)->Close(good.ctx, true);
}

}  // namespace
}  // namespace collector::executor::ssh
