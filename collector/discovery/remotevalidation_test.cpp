// Validation of a device over SSH against a real sshd on 127.0.0.1, with the run's waits in
// virtual time: the credential search with its pause, the outcomes that end a run before and
// after its worker, the unsupported-device check over the transcript, and the step log as it is
// submitted (masked, with its closing entries).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "collector/client/client.h"
#include "collector/client/connclient/sshclient/sshtest_test.h"
#include "collector/client/connclientshell/shelltest_test.h"
#include "collector/client/serviceclient/recording_test.h"
#include "collector/discovery/checks.h"
#include "collector/discovery/classifier/classifier.h"
#include "collector/discovery/classifiers_test.h"
#include "collector/discovery/platform.h"
#include "collector/discovery/validation.h"
#include "collector/executor/ssh/ssh.h"
#include "internal/messagetypes/changeservice/validation.h"
#include "internal/tolmapi/tolmapi.h"
#include "library/clock/clock.h"
#include "library/runtime/runtime.h"
#include "tools/testsshd/testsshd.h"

namespace collector::discovery {
namespace {

using namespace std::chrono_literals;
namespace api = internal::tolmapi;
namespace changeservice = internal::messagetypes::changeservice;
namespace dmsg = internal::messagetypes::dispatch::discovery;
namespace engine = collector::client::connclientshell;
namespace sc = collector::client::connclient::sshclient;
namespace testsshd = tools::testsshd;
using internal::messagetypes::access::AccessConfig;
using internal::messagetypes::device::DeviceConfig;
using validationrequest::NewValidationRequest;
using validationrequest::ValidationRequest;

class RemoteValidationTest : public sc::SSHTest {
 protected:
  static void SetUpTestSuite() { server_.Start(discoverytest::LinuxHost()); }
  static void TearDownTestSuite() { server_.Stop(); }

  void SetUp() override {
    if (!server_.err().empty()) GTEST_SKIP() << server_.err();
    SSHTest::SetUp();
    auto t = engine::Fast();
    t.privilege_wait = 60s;  // sudo's login shell can be slow on a busy host
    engine::SetTiming(t);
    collector::executor::ssh::InstallConnector(library::runtime::Default());
    collector::executor::ssh::SetReconnectWait(0s);
    client::serviceclient::SetClient(client_);
    while (ResultChan().TryReceive()) {
    }
  }
  void TearDown() override {
    if (!server_.err().empty()) return;
    rt_.RequestStop();
    rt_.Join();
    client::serviceclient::SetClient(nullptr);
    discoverytest::RemoveClassifiers();
    collector::client::SetConnector("ssh", nullptr);
    engine::ResetTiming();
    SSHTest::TearDown();
  }

  static std::shared_ptr<DeviceConfig> Remote(int port) {
    auto d = std::make_shared<DeviceConfig>();
    d->Addr = "127.0.0.1";
    d->Properties["sshport"] = std::to_string(port);
    return d;
  }
  static std::shared_ptr<AccessConfig> Credential(const std::string& id,
                                                  const std::string& password,
                                                  int64_t priority = 0) {
    auto a = std::make_shared<AccessConfig>();
    a->AccessID = id;
    a->Name = "cred-" + id;
    a->Username = server_->user().name;
    a->Password = library::encryption::EncryptedString(password);
    a->Priority = priority;
    return a;
  }

  // Runs the request on a thread of the test; each entry of `advances` moves virtual time on
  // once the run waits. Gives the request back from the result queue.
  // When `busy` is given, time moves only once the log shows it.
  std::shared_ptr<ValidationRequest> Run(std::shared_ptr<ValidationRequest> req,
                                         std::vector<library::clock::Duration> advances = {},
                                         const std::string& busy = "") {
    std::thread t([&] { Validation(api::WithDebugLogging({}, debug_), req, rt_); });
    for (auto d : advances) {
      EXPECT_TRUE(clock_.BlockUntilWaiters(1, 60s));
      EXPECT_TRUE(LogShows(busy));
      clock_.Advance(d);
    }
    t.join();
    auto back = ResultChan().TryReceive();
    EXPECT_TRUE(back);
    EXPECT_EQ(ActiveValidationCount().load(), 0);
    return back ? *back : nullptr;
  }

  // Waits (in real time, bounded) until the log shows text.
  bool LogShows(const std::string& text) { return text.empty() || log_->WaitCount(text, 1, 60s); }

  // The entry names of the submitted step log, in order; the transcript ("Raw output", there
  // while debug output is on) only when asked for.
  std::vector<std::string> Steps(size_t i = 0, bool raw = false) {
    std::vector<std::string> names;
    if (client_->details.size() <= i) return names;
    for (const auto& o : client_->details[i]->CommandOutputs) {
      if (raw || o.CommandLine != "Raw output") names.push_back(o.CommandLine);
    }
    return names;
  }
  std::string StepText(size_t i = 0) {
    std::string all;
    if (client_->details.size() <= i) return all;
    for (const auto& o : client_->details[i]->CommandOutputs) all += o.Content;
    return all;
  }

  static inline testsshd::SuiteServer server_;
  bool debug_ = false;
  library::clock::FakeClock clock_;
  library::runtime::Runtime rt_{clock_, 4, 16};
  std::shared_ptr<client::serviceclient::RecordingClient> client_ =
      std::make_shared<client::serviceclient::RecordingClient>();
};

TEST_F(RemoteValidationTest, AWrongPasswordIsFollowedTwoSecondsLaterByTheNextCredential) {
  discoverytest::InstallClassifiers();
  auto msg = std::make_shared<dmsg::MsgDeviceValidation>();
  msg->ValidationDevice.Device = Remote(server_->port());
  msg->ValidationDevice.Device->DeviceID = "dev-1";
  msg->Accesses = {Credential("wrong", "not-the-password", 2),
                   Credential("right", server_->user().password, 1)};
  auto req = NewValidationRequest(msg, "req-1");
  const auto start = clock_.Now();
  ASSERT_EQ(Run(req, {2s}), req);
  EXPECT_EQ(req->Status, validationrequest::VRSuccess) << log_->Text();
  EXPECT_EQ(req->ValidationStartAt, start);
  ASSERT_EQ(client_->got.size(), 1u);
  const auto& s = client_->got[0];
  EXPECT_TRUE(s.success);
  EXPECT_EQ(s.test_request_id, "req-1");
  // The credential that connected is the validation device's now.
  ASSERT_NE(s.device->Access, nullptr);
  EXPECT_EQ(s.device->Access->AccessID, "right");
  auto r = std::dynamic_pointer_cast<changeservice::DeviceValidationResult>(s.result);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->OSType, "linux");
  EXPECT_EQ(r->PrivilegeType, "sudo");
  EXPECT_EQ(r->ConnType, "commandmulti");
  EXPECT_EQ(r->CredentialType, internal::messagetypes::access::CredentialTypeUserPass);
  // Both attempts are logged, the wrong one first; a success submits no step log.
  EXPECT_GE(log_->Count("*** attempting cred-wrong"), 1);
  EXPECT_GE(log_->Count("*** attempting cred-right"), 1);
  EXPECT_LT(log_->Text().find("cred-wrong"), log_->Text().find("*** attempting cred-right"));
  EXPECT_EQ(log_->Count("getConnClient err - protocol:"), 1);
  EXPECT_TRUE(client_->details.empty());
  EXPECT_EQ(log_->Text().find(server_->user().password), std::string::npos);
  // The merge id was released at the end.
  EXPECT_EQ(LockMergeID(r->MergeID, "10.0.0.1"), "");
  UnlockMergeID(r->MergeID, "10.0.0.1");
}

// The outcomes that end a run before its worker reports, with the status the retry loop reads
// and the closing entry of the step log.
TEST_F(RemoteValidationTest, RunsThatEndWithoutAResult) {
  const int closed_port = testsshd::FreePort();
  struct Case {
    std::string name;
    std::shared_ptr<dmsg::MsgValidation> msg;
    std::vector<library::clock::Duration> advances;
    validationrequest::ValidationRequestStatus status;
    std::string detail;
    std::string last_step;
  };
  auto reg = std::make_shared<dmsg::MsgRegValidation>();  // reachable, but has no worker
  reg->ValidationDevice = {Remote(server_->port()), Credential("k", server_->user().password)};
  auto unreachable = std::make_shared<dmsg::MsgCommandValidation>();
  unreachable->ValidationDevice = {Remote(closed_port), Credential("k", "x")};
  auto manual = std::make_shared<dmsg::MsgFileValidation>();
  manual->ValidationDevice = {Remote(server_->port()), nullptr, true};
  auto nothing = std::make_shared<dmsg::MsgDeviceValidation>();  // no candidate at all
  nothing->ValidationDevice.Device = Remote(server_->port());
  std::vector<Case> cases = {
      {"no worker",
       reg,
       {30min},
       validationrequest::VRFailedRetry,
       "validation timeout",
       "Discovery validation timeout"},
      {"unreachable",
       unreachable,
       {},
       validationrequest::VRFailedRetry,
       "device unreachable",
       "connection to host failed"},
      {"manual without credential",
       manual,
       {},
       validationrequest::VRFailed,
       "no valid access credentials",
       "no valid access credentials"},
      {"no candidates",
       nothing,
       {},
       validationrequest::VRFailed,
       "no valid access credentials",
       "no valid access credentials"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client_->got.clear();
    client_->details.clear();
    auto req = NewValidationRequest(c.msg, "r");
    ASSERT_EQ(Run(req, c.advances), req);
    EXPECT_EQ(req->Status, c.status);
    ASSERT_EQ(client_->got.size(), 1u);
    EXPECT_FALSE(client_->got[0].success);
    EXPECT_EQ(client_->got[0].detail, c.detail);
    EXPECT_EQ(client_->got[0].result, nullptr);
    const auto steps = Steps();
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back(), c.last_step);
  }
  // The unreachable device names no protocol; the manual one says twice that only its fixed
  // credential may be used.
  client_->got.clear();
  client_->details.clear();
  (void)Run(NewValidationRequest(unreachable, "r"));
  EXPECT_NE(StepText().find("connection to host failed - device:127.0.0.1 protocol:unknown"),
            std::string::npos);
  client_->details.clear();
  (void)Run(NewValidationRequest(manual, "r"));
  const auto steps = Steps();
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "fixed access only"), 2);
  EXPECT_NE(StepText().find("fixed / manual access only - missing  access credential"),
            std::string::npos);
}

// A device no classifier knows, whose transcript an unsupported-device classifier recognises:
// the failure names the unsupported type, and neither the step log nor the transcript in it
// shows the password, though the device printed it.
TEST_F(RemoteValidationTest, AnUnsupportedDeviceIsReportedFromTheMaskedTranscript) {
  const std::string password = server_->user().password;
  auto c = std::make_shared<discoverytest::class_::Classifier>();
  c->Name = "nothing";
  c->DeviceType = "serveros";
  c->PlatformFunctions = {discoverytest::Func(
      "platform", {discoverytest::Cmd("banner", "echo acme-box " + password, {})})};
  classifier::SetClassifiers({c});
  auto u = std::make_shared<discoverytest::class_::Classifier>();
  u->Name = "acme";
  u->UnsupportedFunctions = {discoverytest::Func(
      "acme", {discoverytest::Cmd("t", "", {{"unsupported", "(acme-box)"}},
                                  {"UNSUPPORTEDOUTPUT", "UNSUPPORTEDOUTPUT"})})};
  classifier::SetUnsupported({u});

  debug_ = true;
  auto msg = std::make_shared<dmsg::MsgDeviceValidation>();
  msg->ValidationDevice = {Remote(server_->port()), Credential("k", password)};
  auto req = NewValidationRequest(msg, "r");
  ASSERT_EQ(Run(req), req);
  EXPECT_EQ(req->Status, validationrequest::VRFailed);
  ASSERT_EQ(client_->got.size(), 1u);
  EXPECT_EQ(client_->got[0].detail, "unsupported device classification: acme-box");
  ASSERT_NE(client_->got[0].result, nullptr);  // the abort report
  const auto steps = Steps(0, true);
  ASSERT_FALSE(steps.empty());
  EXPECT_NE(std::find(steps.begin(), steps.end(), "Raw output"), steps.end());
  EXPECT_EQ(steps.back(), "Unsupported device type");
  const std::string text = StepText();
  EXPECT_NE(text.find("acme-box ********"), std::string::npos) << text;
  EXPECT_EQ(text.find(password), std::string::npos);
  EXPECT_EQ(log_->Text().find(password), std::string::npos);
}

// Two services whose command reads alike until its service's variables are substituted: each
// is tested against its own output, and a line that reads alike after substitution runs once.
TEST_F(RemoteValidationTest, ACommandRunsOncePerLineAsItIsRun) {
  auto msg = std::make_shared<dmsg::MsgCommandValidation>();
  msg->ValidationDevice = {Remote(server_->port()), Credential("k", server_->user().password)};
  msg->ValidationDevice.Device->ConnType = "command";
  auto& vars = msg->MsgDeviceValidationOptions.Vars;
  vars.ProcessMap_flat["port#web#ops"] = "8080";
  vars.ProcessMap_flat["port#db#ops"] = "5432";
  auto require = [](std::string id, std::string name, std::string value) {
    internal::messagetypes::signature::SignatureCommand c;
    c.CommandLine = "echo port $process{port}";
    c.Value = std::move(value);
    return dmsg::RequiredCommands{std::move(id), std::move(name), "ops", {c}};
  };
  msg->ReqCommands = {require("svc-web", "web", "^port 8080$"),
                      require("svc-db", "db", "^port 5432$"),
                      require("svc-db2", "db", "^port 8080$")};
  debug_ = true;
  auto req = NewValidationRequest(msg, "r");
  ASSERT_EQ(Run(req), req);
  EXPECT_EQ(req->Status, validationrequest::VRSuccess) << log_->Text();
  ASSERT_EQ(client_->got.size(), 1u);
  auto r =
      std::dynamic_pointer_cast<changeservice::CommandValidationResult>(client_->got[0].result);
  ASSERT_NE(r, nullptr);
  using Result = changeservice::RequiredCommandResult;
  EXPECT_EQ(r->ReqCommandResults,
            (std::vector<Result>{{"svc-web", true}, {"svc-db", true}, {"svc-db2", false}}));
  EXPECT_EQ(r->Err, "");
  EXPECT_EQ(log_->Count("command validation output:"), 2) << "one run per substituted line";
}

// A worker still busy when the 30 minutes pass: the run fails at once, and the worker, ending
// on the closed connection, drops its late report instead of waiting for a taker.
TEST_F(RemoteValidationTest, AWorkerThatOutlivesItsRunDropsItsReport) {
  auto c = std::make_shared<discoverytest::class_::Classifier>();
  c->Name = "slow";
  c->DeviceType = "serveros";
  c->PlatformFunctions = {discoverytest::Func(
      "platform", {discoverytest::Cmd("slow", "sleep 3; uname -s", {{"ostype", "^(Linux)"}})})};
  classifier::SetClassifiers({c});
  auto msg = std::make_shared<dmsg::MsgDeviceValidation>();
  msg->ValidationDevice = {Remote(server_->port()), Credential("k", server_->user().password)};
  auto req = NewValidationRequest(msg, "r");
  ASSERT_EQ(Run(req, {30min}, "sleep 3; uname -s"), req);
  EXPECT_EQ(req->Status, validationrequest::VRFailedRetry);
  ASSERT_EQ(client_->got.size(), 1u);
  EXPECT_EQ(client_->got[0].detail, "validation timeout");
  EXPECT_TRUE(LogShows("the platform validation no longer waits for its result"));
  EXPECT_EQ(log_->Count("the platform validation no longer waits for its result"), 1)
      << log_->Text().substr(log_->Text().size() > 6000 ? log_->Text().size() - 6000 : 0);
}

TEST(LsCommandLineTest, ExpansionsThatNameFilesStayActive) {
  struct Case {
    std::string path, line;
    bool braces = false;
  };
  for (const auto& c : std::vector<Case>{
           {"/etc/hosts", "ls -1adR /etc/hosts 2>/dev/null"},
           {"/tmp/x; touch /tmp/pwned", "ls -1adR /tmp/x\\;\\ touch\\ /tmp/pwned 2>/dev/null"},
           {"/etc/*.conf", "ls -1adR /etc/*.conf 2>/dev/null"},
           {"/var/log/app[0-9]?.log", "ls -1adR /var/log/app[0-9]?.log 2>/dev/null"},
           {"/a[!;b]", "ls -1adR /a[!\\;b] 2>/dev/null"},
           {"~/f", "ls -1adR ~/f 2>/dev/null"},
           {"$HOME/f", "ls -1adR \"$HOME\"/f 2>/dev/null"},
           {"/etc/{a,zz}.conf", "ls -1adR /etc/\\{a\\,zz\\}.conf 2>/dev/null"},
           {"/etc/{a,zz}.conf", "ls -1adR /etc/{a,zz}.conf 2>/dev/null", true},
           {"/opt/it's $(id) `id`", "ls -1adR /opt/it\\'s\\ \\$\\(id\\)\\ \\`id\\` 2>/dev/null"},
       }) {
    auto r = LsCommandLine(c.path, {.Braces = c.braces});
    EXPECT_EQ(r.err, nullptr) << c.path;
    EXPECT_EQ(r.line, c.line);
  }
  for (const std::string& bad :
       std::vector<std::string>{"/tmp/a\ntouch /tmp/b", "/tmp/a\rb", std::string("/tmp/a\0b", 8)}) {
    auto r = LsCommandLine(bad);
    ASSERT_NE(r.err, nullptr);
    EXPECT_TRUE(library::errors::Is(r.err, library::stringconv::ErrControlCharacter()));
    EXPECT_NE(r.err->Error().find("holds a control character"), std::string::npos);
  }
}

}  // namespace
}  // namespace collector::discovery
