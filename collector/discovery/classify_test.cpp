#include "collector/discovery/classify.h"

#include <gtest/gtest.h>

#include "collector/discovery/classifier/classifier.h"
#include "collector/discovery/platform.h"
#include "collector/discovery/process/scripted_test.h"
#include "collector/log/capture_test.h"
#include "internal/messagetypes/loggingservice/loggingservice.h"
#include "internal/tolmapi/tolmapi.h"

namespace collector::discovery {
namespace {

namespace api = internal::tolmapi;
namespace class_ = internal::messagetypes::class_;
using testing::Reply;
using testing::ScriptedClient;
using testing::WithClient;

class_::Parser Extract(const std::string& pattern, const std::string& name,
                       std::vector<std::string> classify = {}, const std::string& next = "") {
  class_::Parser p;
  p.Rawk.Init();
  p.Rawk.AddContentRule(pattern, {{.Name = name, .Index = 1}}).SetNext(next);
  p.ClassifyFields = std::move(classify);
  return p;
}

// One function of one command.
class_::Function Func(const std::string& name, const std::string& line, class_::Parser parser,
                      const std::string& os_type = "") {
  class_::Function f;
  f.Name = name;
  f.OsType = os_type;
  class_::Command c;
  c.Name = "cmd";
  c.CommandLine = line;
  c.Parser = std::move(parser);
  f.Commands = {c};
  return f;
}

// A parser that turns every line "<field> <value>" into a row.
class_::Parser Rows(const std::string& field) {
  class_::Parser p;
  p.Rawk.Init();
  p.Rawk.AddLineRule("^" + field + " (\\S+)", {{.Name = field, .Index = 1}})
      .SetType(library::rawk::ResultTypeList);
  return p;
}

std::shared_ptr<class_::Classifier> MakeClassifier(const std::string& name,
                                                   const std::string& device_type,
                                                   std::vector<class_::Function> platform) {
  auto c = std::make_shared<class_::Classifier>();
  c->Name = name;
  c->DeviceType = device_type;
  c->PlatformFunctions = std::move(platform);
  return c;
}

class ClassifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = collector::log::CaptureAllLevels();
    device_ = std::make_shared<internal::messagetypes::device::DeviceConfig>();
    device_->Addr = "10.9.8.7";
    device_->Properties["sshport"] = "22";
    device_->DeviceProtocol = "ssh";
    client_ = std::make_shared<ScriptedClient>("ssh", "command", device_);
    ctx_ = WithClient(client_);
    Reset();
  }
  void TearDown() override { Reset(); }
  static void Reset() {
    classifier::SetClassifiers({});
    classifier::SetProxyClassifier(nullptr);
    classifier::SetStaticClassifier(nullptr);
    classifier::SetFuncCommands({});
  }
  std::vector<std::string> Steps(const std::string& label) {
    std::vector<std::string> out;
    for (const auto& o : api::GetDeviceStatusDetail(ctx_)->CommandOutputs) {
      if (o.CommandLine == label) out.push_back(o.Content);
    }
    return out;
  }

  std::shared_ptr<collector::log::CaptureWriter> log_;
  std::shared_ptr<internal::messagetypes::device::DeviceConfig> device_;
  std::shared_ptr<ScriptedClient> client_;
  Context ctx_;
};

// The connection-type probe on a scripted SSH client: what each answer of the device leads to.
TEST_F(ClassifyTest, ConnTypeProbeMatrix) {
  const std::string kShellOnly =
      "ConnType:shell not allowed by classifier. No ConnType methods remaining.";
  struct Case {
    const char* what;
    std::string unsupported;  // the classify map's "unsupportedconntype"
    bool forced_shell = false;
    bool sudo_network = false;
    Reply probe;  // the answer to "testcommandmode"
    std::string want;
    std::string err;
    bool probed;
  };
  const Case cases[] = {
      {"the credential forces the shell", "", true, false, {}, "shell", "", false},
      {"forced shell that the classifier forbids",
       "shell",
       true,
       false,
       {},
       "shell",
       kShellOnly,
       false},
      {"sudo on a network device forces the shell", "", false, true, {}, "shell", "", false},
      {"command forbidden, with capitals and blanks",
       " Command ,x",
       false,
       false,
       {},
       "shell",
       "",
       false},
      {"command and shell forbidden",
       " Command , SHELL ",
       false,
       false,
       {},
       "shell",
       kShellOnly,
       false},
      {"exec refused",
       "",
       false,
       false,
       {"", 0, false, "ssh: SendRequestError"},
       "shell",
       "",
       true},
      {"another probe error alone does not switch",
       "commandmulti",
       false,
       false,
       {"x", 0, false, "boom"},
       "command",
       "",
       true},
      {"device says shell only", "", false, false, {"ucrpsh: access denied"}, "shell", "", true},
      {"empty answer", "", false, false, {""}, "shell", "", true},
      {"timed out", "", false, false, {"partial", 0, true}, "shell", "", true},
      {"command works, commandmulti forbidden",
       "commandmulti",
       false,
       false,
       {"sh: testcommandmode: not found", 127},
       "command",
       "",
       true},
      {"command works, not an SSH exec client: type kept",
       "",
       false,
       false,
       {"sh: testcommandmode: not found", 127},
       "command",
       "",
       true},
  };
  for (const auto& c : cases) {
    auto client = std::make_shared<ScriptedClient>("ssh", "command", device_);
    auto access = std::make_shared<internal::messagetypes::access::AccessConfig>();
    access->SSHShell = c.forced_shell;
    access->Name = "cred";
    device_->PrivilegeType = c.sudo_network ? "sudo" : "";
    device_->DeviceType = c.sudo_network ? "networkos" : "serveros";
    client->On("testcommandmode", c.probe);
    ctx_ = api::WithAccess(WithClient(client), access);
    ClassifyMap facts;
    if (!c.unsupported.empty()) facts["unsupportedconntype"] = c.unsupported;
    auto r = CheckSSHConnType(ctx_, facts);
    EXPECT_EQ(r.connType, c.want) << c.what;
    EXPECT_EQ(client->GetConnType(), c.want) << c.what;
    EXPECT_EQ(r.err ? r.err->Error() : "", c.err) << c.what;
    EXPECT_EQ(!client->Calls().empty(), c.probed) << c.what;
    if (c.probed) {
      auto call = client->Calls().front();
      EXPECT_EQ(call.line, "testcommandmode");
      EXPECT_EQ(call.options.GetTimeout(), std::chrono::seconds(20));
      EXPECT_TRUE(call.options.GetIgnoreExitMissingError());
    }
    // Exec clients are closed once the type is settled; they reopen for the next command.
    EXPECT_EQ(client->closes > 0, c.want != "shell") << c.what;
    EXPECT_EQ(Steps("connType").back(), "using ConnType:" + c.want + "\n") << c.what;
    EXPECT_EQ(Steps("invalid connType").empty(), c.err.empty()) << c.what;
  }

  // A telnet client keeps its type: no probe, no step.
  auto telnet = std::make_shared<ScriptedClient>("telnet", "shell", device_);
  ctx_ = WithClient(telnet);
  auto r = CheckSSHConnType(ctx_, {{"unsupportedconntype", "shell"}});
  EXPECT_EQ(r.connType, "shell");
  EXPECT_EQ(r.err, nullptr);
  EXPECT_TRUE(telnet->Calls().empty());
  EXPECT_TRUE(Steps("connType").empty());
}

TEST_F(ClassifyTest, DeviceTypeProbe) {
  struct Case {
    const char* what;
    Reply bash, sh;
    std::string want;
    bool no_bash;
    bool err;
  };
  const std::string bash = "/bin/bash -c 'echo ans:`expr 1 + 1`'";
  const std::string sh = "/bin/sh -c 'echo ans:`expr 1 + 1`'";
  const Case cases[] = {
      {"a shell that evaluates", {"ans:2"}, {}, "serveros", false, false},
      {"a device that echoes", {"ans:`expr 1 + 1`"}, {}, "networkos", false, false},
      {"bash missing in the output",
       {"/bin/bash: not found", 127},
       {"ans:2"},
       "serveros",
       true,
       false},
      {"bash missing as an error",
       {"", 0, false, "No such file or directory"},
       {"ans:2"},
       "serveros",
       true,
       false},
      {"another error", {"", 0, false, "broken pipe"}, {}, "unknownos", false, true},
      {"sh fails too", {"not found"}, {"", 0, false, "closed"}, "unknownos", true, true},
  };
  for (const auto& c : cases) {
    auto client = std::make_shared<ScriptedClient>("ssh", "shell", device_);
    client->On(bash, c.bash);
    client->On(sh, c.sh);
    auto r = GetDeviceType(WithClient(client));
    EXPECT_EQ(r.deviceType, c.want) << c.what;
    EXPECT_EQ(r.noBash, c.no_bash) << c.what;
    EXPECT_EQ(r.err != nullptr, c.err) << c.what;
    auto opts = client->Calls().front().options;
    EXPECT_TRUE(opts.GetNoShellWrapper());
    EXPECT_TRUE(opts.GetIgnoreExitMissingError());
    EXPECT_EQ(opts.GetTimeout(), std::chrono::seconds(120));
  }
}

TEST_F(ClassifyTest, ClassifiersInOrderWithTheirTypes) {
  EXPECT_EQ(ClassifyDevice(ctx_).err->Error(), "Missing classifiers");

  client_->On("/bin/bash -c 'echo ans:`expr 1 + 1`'", {"ans:2"});
  client_->On("uname -s", {"Linux"});
  client_->On("version", {"7.1."});
  client_->On("fails", {"", 0, false, "session lost"});
  client_->On("id", {"uid=1000(u) gid=1000(u)"});
  // The first server classifier sets the OS type and then fails; the facts stay, so the next
  // one of the same type is the match even though its own function finds nothing.
  auto first =
      MakeClassifier("first", "serveros",
                     {Func("os", "uname -s", Extract("(\\w+)", "ostype", {"ostype"})),
                      Func("ver", "version", Extract("(\\S+)", "osversion", {"osversion"})),
                      Func("bad", "fails", Extract("(.*)", "x"))});
  auto network = MakeClassifier("net", "networkos", {Func("n", "show version", {})});
  auto second = MakeClassifier("second", "serveros", {Func("nothing", "true", {})});
  classifier::SetClassifiers({network, first, second});
  device_->DeviceType = "serveros";  // reset to "unknownos" before the probe

  auto r = ClassifyDevice(ctx_);
  ASSERT_EQ(r.err, nullptr) << log_->Text();
  EXPECT_EQ(r.classifier, second);
  EXPECT_EQ(r.classifyMap["ostype"], "linux");
  EXPECT_EQ(r.classifyMap["osversion"], "7.1");  // one trailing dot removed
  EXPECT_EQ(device_->DeviceType, "serveros");
  EXPECT_FALSE(device_->NoBash);
  // Privilege detection ran once: "id" plainly and elevated, both answering a user.
  EXPECT_EQ(device_->PrivilegeType, "user");
  EXPECT_EQ(device_->PrivilegeCommand, "sudo");
  EXPECT_EQ(
      Steps("classifier"),
      std::vector<std::string>{"skipping deviceType:serveros classifier:net type:networkos\n"});
  EXPECT_EQ(Steps("deviceType"), std::vector<std::string>{"deviceType:serveros\n"});
  EXPECT_EQ(Steps("matched classifier"),
            std::vector<std::string>{"matched classifier:second type:serveros\n"});
  ASSERT_EQ(Steps("classify").size(), 1u);
  EXPECT_EQ(Steps("classify")[0], "unable to parse Platform: session lost");
  // Every output obtained is in the step log too.
  EXPECT_EQ(r.cmdOutputMap.size(), 3u);  // the failed command left none
  EXPECT_EQ(Steps("uname -s"), std::vector<std::string>{"Linux"});

  // Nothing of the device's type matches: the user-facing error.
  classifier::SetClassifiers({network});
  auto none = ClassifyDevice(ctx_);
  ASSERT_NE(none.err, nullptr);
  EXPECT_EQ(none.err->UIMsg(), "unknown device classification");
  EXPECT_EQ(none.classifier, nullptr);
}

TEST_F(ClassifyTest, StaticAndProxyClassifiers) {
  client_->On("cat /etc/static", {"solaris"});
  auto stat =
      MakeClassifier("static", "serveros",
                     {Func("s", "cat /etc/static", Extract("(solaris)", "ostype", {"ostype"}))});
  classifier::SetStaticClassifier(stat);
  classifier::SetClassifiers({MakeClassifier("other", "serveros", {})});
  // Outside a container the configured "serveros" is reset first, so the static one is tried.
  device_->DeviceType = "serveros";
  auto r = ClassifyDevice(ctx_);
  ASSERT_EQ(r.err, nullptr);
  EXPECT_EQ(r.classifier, stat);
  EXPECT_EQ(device_->DeviceType, "serveros");
  EXPECT_EQ(client_->Lines(), std::vector<std::string>{"cat /etc/static"});
  // Inside a container a "serveros" device is not offered to it.
  device_->ContainerID = "c0ffee";
  client_->On("/bin/bash -c 'echo ans:`expr 1 + 1`'", {"ans:2"});
  auto in = ClassifyDevice(ctx_);
  EXPECT_NE(client_->Lines().back(), "cat /etc/static");
  device_->ContainerID.clear();

  // A proxy device: the proxy classifier alone.
  device_->DeviceProtocol = "proxy";
  device_->OSPlatform = "vcenter";
  device_->MergeID = "proxy-merge-id";
  EXPECT_EQ(ClassifyDevice(ctx_).err->Error(), "Missing proxy classifiers");
  auto proxy = MakeClassifier("proxy", "serveros", {});
  proxy->SubClassifierNames = {"esx"};
  classifier::SetProxyClassifier(proxy);
  auto p = ClassifyDiscover(ctx_, nullptr, "proxy", 443);
  ASSERT_EQ(p.err, nullptr);
  EXPECT_TRUE(p.result->SkipDeviceUpdate);
  EXPECT_EQ(p.result->OSType, "vcenter");
  EXPECT_EQ(p.result->MergeID, "proxy-merge-id");
  EXPECT_EQ(p.result->DeviceProtocol, "proxy");
  EXPECT_EQ(p.result->DevicePort, 443);
  proxy->SubClassifierNames = {"vcenter"};
  auto listed = ClassifyDiscover(ctx_, nullptr, "proxy", 443);
  EXPECT_FALSE(listed.result->SkipDeviceUpdate);
  EXPECT_EQ(listed.result->OSType, "");
}

TEST_F(ClassifyTest, DiscoverSplitsErrorsFromWarnings) {
  client_->On("merge", {"mergeid aa:bb:cc:dd:ee:01;AA:BB:CC:DD:EE:00"});
  client_->On("hosts", {"", 0, false, "hosts failed"});
  client_->On("listen", {"", 0, false, "listen failed"});
  client_->On("ips", {"", 0, false, "ips failed"});
  client_->On("macs", {"", 0, false, "macs failed"});
  client_->On("testcommandmode", {"sh: not found", 127});
  class_::Classifier c;
  c.MergeIDFunctions = {Func("m", "merge", [] {
    auto p = Extract("mergeid (\\S+)", "mergeid", {"mergeid"});
    return p;
  }())};
  c.HostnamesFunctions = {Func("h", "hosts", Rows("hostname"))};
  c.ListenerFunctions = {Func("l", "listen", Rows("port"))};
  c.IPAddrsFunctions = {Func("i", "ips", Rows("ipaddress"))};
  c.VirtualIPAddrsFunctions = {Func("v", "ips", Rows("virtualipaddress"))};
  c.MACAddrsFunctions = {Func("a", "macs", Rows("macaddress"))};
  ClassifyMap facts{{"unsupportedconntype", "commandmulti"}};
  CommandOutputMap outputs;
  device_->NoBash = true;
  device_->PrivilegeType = "sudo";
  auto r = Discover(ctx_, c, facts, outputs);
  EXPECT_EQ(r.returnErr, nullptr);
  EXPECT_EQ(r.result->MergeID, "aa:bb:cc:dd:ee:00;aa:bb:cc:dd:ee:01");
  EXPECT_TRUE(r.result->NoBash);
  EXPECT_EQ(r.result->PrivilegeType, "sudo");
  EXPECT_EQ(device_->ConnType, "command");
  ASSERT_NE(r.returnWarn, nullptr);
  EXPECT_EQ(r.returnWarn->Error(),
            "unable to GetListeners: listen failed: unable to GetMACAddrs: macs failed: "
            "unable to GetVirtualIPAddrs: ips failed: unable to GetIPAddrs: ips failed: "
            "unable to GetHostnames: hosts failed");
  UnlockMergeID(r.result->MergeID);

  // Inside a container the address collectors' failures give no warning; the MAC one does.
  device_->ContainerID = "c0ffee";
  c.HostnamesFunctions.clear();
  c.ListenerFunctions.clear();
  auto in = Discover(ctx_, c, facts, outputs);
  EXPECT_EQ(in.result->MergeID, "c0ffee");
  ASSERT_NE(in.returnWarn, nullptr);
  EXPECT_EQ(in.returnWarn->Error(), "unable to GetMACAddrs: macs failed");
  device_->ContainerID.clear();

  // A merge id another address holds fails the discovery; the facts are still gathered.
  ASSERT_EQ(LockMergeID(device::MergeIDType("aa:bb:cc:dd:ee:00;aa:bb:cc:dd:ee:01"), "10.0.0.1"),
            "");
  auto dup = Discover(ctx_, c, facts, outputs);
  ASSERT_NE(dup.returnErr, nullptr);
  EXPECT_EQ(dup.returnErr->Error().rfind("duplicate mergeid in progress - mergeID:", 0), 0u);
  EXPECT_EQ(dup.returnErr->UIMsg(), dup.returnErr->Error());
  UnlockMergeID(device::MergeIDType("aa:bb:cc:dd:ee:00;aa:bb:cc:dd:ee:01"));

  // The connection type cannot be settled: no fact is gathered.
  facts["unsupportedconntype"] = "command,shell";
  auto none = Discover(ctx_, c, facts, outputs);
  ASSERT_NE(none.returnErr, nullptr);
  EXPECT_EQ(none.returnErr->Error(),
            "ConnType:shell not allowed by classifier. No ConnType methods remaining.");
  EXPECT_TRUE(none.result->MergeID.empty());
}

TEST_F(ClassifyTest, PlatformValidationReportsOnOneQueue) {
  ValidationResultQueue completion(1), abort(1);
  getPlatformValidation(ctx_, completion, abort, "ssh", 22);
  auto failed = abort.TryReceive();
  ASSERT_TRUE(failed);
  auto result = std::dynamic_pointer_cast<DeviceValidationResult>(*failed);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->Err, "Missing classifiers");
  EXPECT_FALSE(completion.TryReceive());
  // A closed connection reports nothing.
  (void)client_->Close(ctx_, true);
  client_->Closed = true;
  getPlatformValidation(ctx_, completion, abort, "ssh", 22);
  EXPECT_FALSE(abort.TryReceive());
}

}  // namespace
}  // namespace collector::discovery
