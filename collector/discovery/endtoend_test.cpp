// Classification end to end: a Linux host and the fake network device behind a real sshd, and
// the fake network device behind a real telnetd, all on 127.0.0.1, reached through the
// connection factory and classified by a small classifier configuration, as the platform
// validation's worker does it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "collector/client/client.h"
#include "collector/client/connclient/sshclient/sshtest_test.h"
#include "collector/client/connclientshell/shelltest_test.h"
#include "collector/discovery/classifier/classifier.h"
#include "collector/discovery/classifiers_test.h"
#include "collector/discovery/classify.h"
#include "collector/discovery/platform.h"
#include "collector/executor/ssh/ssh.h"
#include "collector/executor/telnet/telnet.h"
#include "collector/log/capture_test.h"
#include "internal/messagetypes/loggingservice/loggingservice.h"
#include "internal/tolmapi/tolmapi.h"
#include "library/runtime/runtime.h"
#include "tools/fakedevice/ptyshell.h"
#include "tools/testsshd/testsshd.h"
#include "tools/testtelnetd/testtelnetd.h"

namespace collector::discovery {
namespace {

namespace api = internal::tolmapi;
namespace class_ = internal::messagetypes::class_;
namespace engine = collector::client::connclientshell;
namespace sc = collector::client::connclient::sshclient;
namespace testsshd = tools::testsshd;
using namespace std::chrono_literals;
using DeviceConfig = internal::messagetypes::device::DeviceConfig;
using discoverytest::Cmd;
using discoverytest::Func;
using discoverytest::InstallClassifiers;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The shell engine's short waits, but a long one for elevation: "sudo -i" starts root's login
// shell, whose profile can take many seconds on a busy host.
engine::Timing QuickShell() {
  auto t = engine::Fast();
  t.privilege_wait = 60s;
  return t;
}

// The first match of pattern's group 1 in text.
std::string Find(const std::string& text, const std::string& pattern) {
  auto re = library::regexstring::Compile(pattern);
  auto m = re.re.Find(text);
  return m ? std::string(m->Text(1)) : std::string();
}

class ClassifyOverSSHTest : public sc::SSHTest {
 protected:
  static void SetUpTestSuite() {
    const std::string tag = "cl" + std::to_string(::getpid());
    fixture_ = std::filesystem::temp_directory_path() / ("classify-device-" + tag);
    std::ofstream(fixture_) << "hostname edge7\n"
                               "command show version\n"
                               "Acme NetOS Software, Version 15.2.4\n"
                               "Processor board ID FTX1234ABCD\n"
                               "end\n";
    testsshd::Options o;
    o.users = {testsshd::User{tag + "l", "", {}, "", "/bin/bash"},
               testsshd::User{tag + "d", "", {}, "", "/bin/sh"}};
    o.sudoers = {"%u ALL=(ALL) NOPASSWD: ALL"};
    o.config = {"Match User " + tag + "d", "  ForceCommand " + tools::fakedevice::FakeDeviceBin() +
                                               " --fixture " + fixture_.string() +
                                               " --enable-password en4ble --page-lines 0"};
    server_.Start(o);
  }
  static void TearDownTestSuite() {
    server_.Stop();
    std::filesystem::remove(fixture_);
  }

  void SetUp() override {
    if (!server_.err().empty()) GTEST_SKIP() << server_.err();
    SSHTest::SetUp();
    engine::SetTiming(QuickShell());
    collector::executor::ssh::InstallConnector(library::runtime::Default());
    collector::executor::ssh::SetReconnectWait(0s);
    InstallClassifiers();
  }
  void TearDown() override {
    if (!server_.err().empty()) return;
    SSHTest::TearDown();
    engine::ResetTiming();
    classifier::SetClassifiers({});
    classifier::SetFuncCommands({});
    collector::client::SetConnector("ssh", nullptr);
  }

  struct Classified {
    std::shared_ptr<DeviceConfig> device;
    Context ctx;
    ClassifyDiscoverResult r;
    std::shared_ptr<internal::messagetypes::loggingservice::DeviceStatusDetail> steps;
    std::string protocol;
    int64_t port = 0;
  };

  // Connects with the user's credential through the factory.
  Classified Connect(const testsshd::User& user, const std::string& privileged,
                     bool shell_credential) {
    Classified out;
    out.device = std::make_shared<DeviceConfig>();
    out.device->Addr = "127.0.0.1";
    out.device->Properties["sshport"] = std::to_string(server_->port());
    auto access = std::make_shared<internal::messagetypes::access::AccessConfig>();
    access->AccessID = "a1";
    access->Name = "cred";
    access->Username = user.name;
    access->Password = library::encryption::EncryptedString(user.password);
    access->Privileged = library::encryption::EncryptedString(privileged);
    access->SSHShell = shell_credential;
    out.steps = std::make_shared<internal::messagetypes::loggingservice::DeviceStatusDetail>();
    Context ctx = api::WithDeviceStatusDetail(Ctx(out.device), out.steps);
    ctx = api::UpdateConnClient(ctx, nullptr);
    auto failed = collector::client::NewFailedConnect(*out.device);
    auto conn = collector::client::GetConnClient(ctx, failed, out.device, access);
    EXPECT_EQ(conn.err, nullptr) << conn.dsdc;
    out.ctx = conn.ctx;
    out.protocol = conn.protocol;
    out.port = conn.port;
    return out;
  }

  // Connects and runs the platform worker's classification and discovery.
  Classified Classify(const testsshd::User& user, const std::string& privileged,
                      bool shell_credential) {
    Classified out = Connect(user, privileged, shell_credential);
    out.r = ClassifyDiscover(out.ctx, nullptr, out.protocol, out.port);
    out.ctx = out.r.ctx;
    return out;
  }

  static inline testsshd::SuiteServer server_;
  static inline std::filesystem::path fixture_;
};

TEST_F(ClassifyOverSSHTest, ALinuxHost) {
  auto c = Classify(server_->user(0), "", false);
  ASSERT_EQ(c.r.err, nullptr) << log_->Text();
  const auto& r = *c.r.result;
  const std::string release = ReadFile("/etc/os-release");
  const std::string machine_id = Find(ReadFile("/etc/machine-id"), "([0-9a-f]{32})");
  ASSERT_FALSE(machine_id.empty());
  EXPECT_EQ(r.OSType, "linux");
  EXPECT_EQ(r.Distribution, Find(release, "(?m)^ID=\"?([\\w.-]+)"));
  EXPECT_EQ(r.OSVersion, Find(release, "(?m)^VERSION_ID=\"?([\\w.]+)"));
  char arch[64] = {};
  FILE* p = ::popen("uname -m", "r");
  ASSERT_NE(p, nullptr);
  ASSERT_NE(fgets(arch, sizeof arch, p), nullptr);
  ::pclose(p);
  EXPECT_EQ(r.OSArch + "\n", std::string(arch));
  EXPECT_EQ(r.MergeID, machine_id);
  EXPECT_EQ(r.DeviceType, "serveros");
  EXPECT_EQ(r.DeviceProtocol, "ssh");
  EXPECT_EQ(r.DevicePort, server_->port());
  // The user may elevate without a password: "sudo" with the command "sudo".
  EXPECT_EQ(r.PrivilegeType, "sudo");
  EXPECT_EQ(r.PrivilegeCommand, "sudo");
  EXPECT_FALSE(r.NoBash);
  // Exec requests work, several on one connection.
  EXPECT_EQ(c.device->ConnType, "commandmulti");
  EXPECT_EQ(r.IPAddrs, std::vector<std::string>{"127.0.0.1"});
  UnlockMergeID(r.MergeID, "127.0.0.1");
  (void)api::GetConnClient(c.ctx)->Close(c.ctx, true);
}

TEST_F(ClassifyOverSSHTest, TheFakeNetworkDevice) {
  auto c = Classify(server_->user(1), "en4ble", true);
  ASSERT_EQ(c.r.err, nullptr) << log_->Text();
  const auto& r = *c.r.result;
  EXPECT_EQ(r.OSType, "netos");
  EXPECT_EQ(r.OSVersion, "15.2.4");
  EXPECT_EQ(r.MergeID, "FTX1234ABCD");  // a single id is kept as read
  EXPECT_EQ(r.DeviceType, "networkos");
  // "enable" asked for the privileged password, which was accepted.
  EXPECT_EQ(r.PrivilegeType, "sudo");
  EXPECT_EQ(r.PrivilegeCommand, "enable");
  EXPECT_EQ(c.device->ConnType, "shell");
  // The merge-id function reused the platform function's output: "show version" ran once.
  int runs = 0;
  for (const auto& o : c.steps->CommandOutputs) {
    if (o.CommandLine == "show version") ++runs;
  }
  EXPECT_EQ(runs, 1);
  // No secret in the log or the step log.
  EXPECT_EQ(log_->Text().find("en4ble"), std::string::npos);
  EXPECT_EQ(log_->Text().find(server_->user(1).password), std::string::npos);
  for (const auto& o : c.steps->CommandOutputs) {
    EXPECT_EQ(o.Content.find("en4ble"), std::string::npos) << o.CommandLine;
  }
  UnlockMergeID(r.MergeID, "127.0.0.1");
  (void)api::GetConnClient(c.ctx)->Close(c.ctx, true);
}

// The classification asks for a connection type: the interpreter reconnects the SSH session in
// that mode before the next command; a shell command that times out gets a fresh shell, on
// which the function goes on.
TEST_F(ClassifyOverSSHTest, TheInterpreterSwitchesTheConnectionMode) {
  auto c = Connect(server_->user(0), "", false);
  ASSERT_NE(api::GetConnClient(c.ctx), nullptr);
  class_::Classifier classifier;
  classifier.DeviceType = "serveros";
  auto word = [](const std::string& name) {
    return Cmd(name, "echo " + name, {{"word", "(" + name + ")"}});
  };
  auto is_shell = [](const Context& ctx) {
    return std::dynamic_pointer_cast<collector::client::connclient::ConnClientShell>(
               api::GetConnClient(ctx)) != nullptr;
  };
  // The factory opened a shell.
  ASSERT_TRUE(is_shell(c.ctx));

  ClassifyMap facts{{"conntype", "command"}};
  auto r = process::RunFunction(c.ctx, Func("f", {word("inexec")}), classifier, facts, nullptr, {},
                                "", nullptr);
  ASSERT_EQ(r.err, nullptr) << log_->Text();
  EXPECT_EQ(facts["word"], "inexec");
  EXPECT_EQ(api::GetConnClient(r.ctx)->GetConnType(), "command");
  EXPECT_FALSE(is_shell(r.ctx));
  EXPECT_EQ(log_->Count("Classifier switching from shell to SSHCommand"), 1);

  facts["conntype"] = "shell";
  auto slow = Cmd("slow", "sleep 2", {});
  slow.ExecuteCommandOption.Timeout = 1s;
  r = process::RunFunction(r.ctx, Func("g", {word("inshell"), slow, word("after")}), classifier,
                           facts, nullptr, {}, "", nullptr);
  ASSERT_EQ(r.err, nullptr) << log_->Text();
  EXPECT_EQ(log_->Count("Classifier switching from command to SSHShell"), 1);
  EXPECT_TRUE(is_shell(r.ctx));
  // The command after the time-out ran on a new shell.
  EXPECT_EQ(facts["word"], "after");
  EXPECT_EQ(log_->Count("Update ConnClient to *sshclient.SSHShellClient"), 3);
  (void)api::GetConnClient(r.ctx)->Close(r.ctx, true);
}

// The fake network device behind busybox's telnetd: classified over telnet, where the connection
// type is the client's own and nothing is probed; a command that times out gets a new telnet
// session, on which the function goes on.
class ClassifyOverTelnetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = tools::testtelnetd::Server::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    namespace tc = collector::client::connclient::telnetclient;
    tc::Timing t;
    t.first_prompt_wait = 5s;
    t.reconnect_wait = 50ms;
    tc::SetTiming(t);
    engine::SetTiming(QuickShell());
    log_ = collector::log::CaptureAllLevels();
    auto [server, err] = tools::testtelnetd::Server::Start(
        {"user admin s3cret", "enable-password en4ble", "page-lines 0", "command show version",
         "Acme NetOS Software, Version 15.2.4", "Processor board ID FTX1234ABCD", "end"});
    ASSERT_TRUE(err.empty()) << err;
    telnetd_ = std::move(server);
    collector::executor::telnet::InstallConnector(library::runtime::Default());
    InstallClassifiers();
  }
  void TearDown() override {
    classifier::SetClassifiers({});
    classifier::SetFuncCommands({});
    collector::client::SetConnector("telnet", nullptr);
    collector::client::connclient::telnetclient::ResetTiming();
    engine::ResetTiming();
  }

  std::shared_ptr<collector::log::CaptureWriter> log_;
  std::unique_ptr<tools::testtelnetd::Server> telnetd_;
};

TEST_F(ClassifyOverTelnetTest, TheFakeNetworkDevice) {
  auto device = std::make_shared<DeviceConfig>();
  device->Addr = "127.0.0.1";
  device->Properties["telnetport"] = std::to_string(telnetd_->port());
  auto access = std::make_shared<internal::messagetypes::access::AccessConfig>();
  access->AccessID = "t1";
  access->Name = "telnet-cred";
  access->Username = "admin";
  access->Password = library::encryption::EncryptedString("s3cret");
  access->Privileged = library::encryption::EncryptedString("en4ble");
  auto steps = std::make_shared<internal::messagetypes::loggingservice::DeviceStatusDetail>();
  Context ctx = api::WithDeviceStatusDetail(api::WithDeviceConfig(Context(), device), steps);
  ctx = api::UpdateConnClient(ctx, nullptr);
  auto failed = collector::client::NewFailedConnect(*device);
  auto conn = collector::client::GetConnClient(ctx, failed, device, access);
  ASSERT_EQ(conn.err, nullptr) << conn.dsdc;
  ASSERT_EQ(conn.protocol, "telnet");

  auto r = ClassifyDiscover(conn.ctx, nullptr, conn.protocol, conn.port);
  ASSERT_EQ(r.err, nullptr) << log_->Text();
  EXPECT_EQ(r.result->OSType, "netos");
  EXPECT_EQ(r.result->OSVersion, "15.2.4");
  EXPECT_EQ(r.result->MergeID, "FTX1234ABCD");
  EXPECT_EQ(r.result->DeviceType, "networkos");
  EXPECT_EQ(r.result->DeviceProtocol, "telnet");
  EXPECT_EQ(r.result->DevicePort, telnetd_->port());
  EXPECT_EQ(r.result->PrivilegeType, "sudo");
  EXPECT_EQ(r.result->PrivilegeCommand, "enable");
  EXPECT_EQ(device->ConnType, "shell");
  // No probe ran and the step log has no connection-type entry.
  EXPECT_EQ(log_->Count("testcommandmode"), 0);
  for (const auto& o : steps->CommandOutputs) EXPECT_NE(o.CommandLine, "connType");
  EXPECT_EQ(log_->Text().find("en4ble"), std::string::npos);
  EXPECT_EQ(log_->Text().find("s3cret"), std::string::npos);
  UnlockMergeID(r.result->MergeID, "127.0.0.1");

  Context cur = r.ctx;
  const auto before = api::GetConnClient(cur);
  class_::Classifier classifier;
  classifier.DeviceType = "networkos";
  auto slow = Cmd("slow", "sleep 2", {});
  slow.ExecuteCommandOption.Timeout = 1s;
  ClassifyMap facts;
  auto run = process::RunFunction(
      cur, Func("f", {slow, Cmd("again", "show version", {{"serial", "board ID (\\w+)"}})}),
      classifier, facts, nullptr, {}, "", nullptr);
  ASSERT_EQ(run.err, nullptr) << log_->Text();
  EXPECT_EQ(facts["serial"], "ftx1234abcd");
  auto after = api::GetConnClient(run.ctx);
  EXPECT_NE(after, before);
  EXPECT_EQ(after->GetConnProtocolType(), "telnet");
  (void)after->Close(run.ctx, true);
}

}  // namespace
}  // namespace collector::discovery
