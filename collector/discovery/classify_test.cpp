#include "collector/discovery/classify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "collector/client/connclient/sshclient/sshclient.h"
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
using testing::ScriptedShellClient;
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
  const std::string kProbe = "testcommandmode", kMulti1 = "testcommandmultimode1",
                    kMulti2 = "testcommandmultimode2";
  const Reply kWorks{"sh: testcommand: not found", 127};
  struct Case {
    const char* what;
    std::string unsupported = "";  // the classify map's "unsupportedconntype"
    bool forcedShell = false;
    bool sudoNetwork = false;
    bool interactive = false;  // the reconnected client is not an exec client
    Reply probe = {};          // the answers to the three probes
    Reply multi1 = {};
    Reply multi2 = {};
    std::string want = "";
    std::string err = "";
    std::vector<std::string> lines = {};  // the probes run, in order
  };
  const Case cases[] = {
      {.what = "the credential forces the shell", .forcedShell = true, .want = "shell"},
      {.what = "forced shell that the classifier forbids",
       .unsupported = "shell",
       .forcedShell = true,
       .want = "shell",
       .err = kShellOnly},
      {.what = "sudo on a network device forces the shell", .sudoNetwork = true, .want = "shell"},
      {.what = "command forbidden, with capitals and blanks",
       .unsupported = " Command ,x",
       .want = "shell"},
      {.what = "command and shell forbidden",
       .unsupported = " Command , SHELL ",
       .want = "shell",
       .err = kShellOnly},
      {.what = "exec refused",
       .probe = {"", 0, false, "SendRequestError: ssh: command \"x\" failed",
                 client::connclient::sshclient::SendRequestError()},
       .want = "shell",
       .lines = {kProbe}},
      {.what = "another probe error alone does not switch",
       .unsupported = "commandmulti",
       .probe = {"x", 0, false, "boom"},
       .want = "command",
       .lines = {kProbe}},
      {.what = "device says shell only",
       .probe = {"ucrpsh: access denied"},
       .want = "shell",
       .lines = {kProbe}},
      {.what = "empty answer", .probe = {""}, .want = "shell", .lines = {kProbe}},
      {.what = "timed out", .probe = {"partial", 0, true}, .want = "shell", .lines = {kProbe}},
      {.what = "command works, commandmulti forbidden",
       .unsupported = "commandmulti",
       .probe = kWorks,
       .want = "command",
       .lines = {kProbe}},
      {.what = "command and both commandmulti probes work",
       .probe = kWorks,
       .want = "commandmulti",
       .lines = {kProbe, kMulti1, kMulti2}},
      {.what = "the first commandmulti probe fails",
       .probe = kWorks,
       .multi1 = {"", 0, false, "Failed to initialize session"},
       .want = "command",
       .lines = {kProbe, kMulti1}},
      {.what = "the second commandmulti probe fails",
       .probe = kWorks,
       .multi2 = {"", 0, false, "Failed to initialize session"},
       .want = "command",
       .lines = {kProbe, kMulti1, kMulti2}},
      {.what = "command works on a client that is not an exec client: type kept",
       .interactive = true,
       .probe = kWorks,
       .want = "command",
       .lines = {kProbe}},
  };
  auto run = [&](const Case& c, auto client) {
    client->On(kProbe, c.probe);
    client->On(kMulti1, c.multi1);
    client->On(kMulti2, c.multi2);
    auto access = std::make_shared<internal::messagetypes::access::AccessConfig>();
    access->SSHShell = c.forcedShell;
    access->Name = "cred";
    device_->PrivilegeType = c.sudoNetwork ? "sudo" : "";
    device_->DeviceType = c.sudoNetwork ? "networkos" : "serveros";
    ctx_ = api::WithAccess(WithClient(client), access);
    ClassifyMap facts;
    if (!c.unsupported.empty()) facts["unsupportedconntype"] = c.unsupported;
    auto r = CheckSSHConnType(ctx_, facts);
    EXPECT_EQ(r.connType, c.want) << c.what;
    EXPECT_EQ(client->GetConnType(), c.want) << c.what;
    EXPECT_EQ(r.err ? r.err->Error() : "", c.err) << c.what;
    std::vector<std::string> lines;
    for (const auto& call : client->Calls()) {
      lines.push_back(call.line);
      // Every probe: 20 seconds, a missing end marker ignored; the commandmulti ones run as
      // commandmulti and say so.
      const bool multi = call.line != kProbe;
      EXPECT_EQ(call.options.GetTimeout(), std::chrono::seconds(20)) << c.what;
      EXPECT_TRUE(call.options.GetIgnoreExitMissingError()) << c.what;
      EXPECT_EQ(call.options.GetTestCommandMulti(), multi) << c.what << " " << call.line;
      if (multi) {
        EXPECT_EQ(call.connType, "commandmulti") << c.what;
      }
    }
    EXPECT_EQ(lines, c.lines) << c.what;
    // Exec clients are closed once the type is settled; they reopen for the next command.
    EXPECT_EQ(client->closes > 0, c.want != "shell") << c.what;
    EXPECT_EQ(Steps("connType").back(), "using ConnType:" + c.want + "\n") << c.what;
    EXPECT_EQ(Steps("invalid connType").empty(), c.err.empty()) << c.what;
  };
  for (const auto& c : cases) {
    if (c.interactive) {
      run(c, std::make_shared<ScriptedShellClient>("ssh", "command", device_));
    } else {
      run(c, std::make_shared<ScriptedClient>("ssh", "command", device_));
    }
  }

  // A telnet client keeps its type: no probe, no step.
  auto telnet = std::make_shared<ScriptedShellClient>("telnet", "shell", device_);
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

// How the next state of each function steers the platform run, and the one trailing dot.
TEST_F(ClassifyTest, PlatformRunFollowsTheNextStates) {
  client_->On("ver", {"7.1.."});
  client_->On("os", {"linux"});
  // A function that ends with the parser's "err" whose error a later execution cleared.
  class_::Function cleared = Func("c", "ver", Extract("(\\S+)", "osversion", {}, "err"));
  class_::Command plain;
  plain.Name = "plain";
  plain.CommandLine = "true";
  cleared.Commands.push_back(plain);
  struct Case {
    const char* what;
    class_::Function first;
    std::vector<std::string> lines;  // what ran
    bool found;
    std::string err;
  };
  auto first = [](const std::string& next) {
    return Func("v", "ver", Extract("(\\S+)", "osversion", {"osversion"}, next));
  };
  const Case cases[] = {
      {"done stops", first("done"), {"ver"}, false, ""},
      {"nextclassifier stops", first("nextclassifier"), {"ver"}, false, ""},
      {"nextfunction goes on", first("nextfunction"), {"ver", "os"}, true, ""},
      {"nextcommand goes on", first("nextcommand"), {"ver", "os"}, true, ""},
      {"no next goes on", first(""), {"ver", "os"}, true, ""},
      {"err without an error", cleared, {"ver", "true"}, false, "unable to parse Platform"},
  };
  for (const auto& c : cases) {
    auto client = std::make_shared<ScriptedClient>("ssh", "command", device_);
    client->On("ver", {"7.1.."});
    client->On("os", {"linux"});
    auto classifier = MakeClassifier(
        "c", "serveros", {c.first, Func("o", "os", Extract("(\\w+)", "ostype", {"ostype"}))});
    ClassifyMap facts;
    auto r = GetPlatform(WithClient(client), classifier.get(), facts, nullptr);
    EXPECT_EQ(client->Lines(), c.lines) << c.what;
    EXPECT_EQ(r.found, c.found) << c.what;
    EXPECT_EQ(r.err ? r.err->Error() : "", c.err) << c.what;
    // Of two trailing dots one goes.
    if (c.err.empty()) {
      EXPECT_EQ(facts["osversion"], "7.1.") << c.what;
    }
  }
  ClassifyMap facts;
  EXPECT_EQ(GetPlatform(ctx_, nullptr, facts, nullptr).err->Error(), "missing classifier");
}

// Privilege detection on the way: the static classifier's when it asks for it, and the normal
// classifiers' again only while the device has no elevated privilege.
TEST_F(ClassifyTest, PrivilegeDetectionDuringClassification) {
  client_->On("/bin/bash -c 'echo ans:`expr 1 + 1`'", {"ans:2"});
  client_->On("cat /etc/static", {"solaris yes"});
  client_->On("id", {"uid=1000(u) gid=1000(u)"});
  auto stat = MakeClassifier(
      "static", "serveros",
      {Func("s", "cat /etc/static", Extract("(solaris) (yes)", "ostype", {"ostype"}))});
  // The second value is read into "staticcheckprivilege" too.
  stat->PlatformFunctions[0].Commands[0].Parser.Rawk.ContentRules[0].Values.push_back(
      {.Name = "staticcheckprivilege", .Index = 2});
  stat->PlatformFunctions[0].Commands[0].Parser.ClassifyFields.push_back("staticcheckprivilege");
  classifier::SetStaticClassifier(stat);
  classifier::SetClassifiers({MakeClassifier("other", "serveros", {})});

  // The probe was already tried in this validation: the match stands, the device's privilege
  // stays as it was.
  device_->PrivilegeType = "preset";
  auto attempted = api::NewCell<std::set<std::string>>({"sudo"});
  auto r = ClassifyDevice(api::WithPrivCmdAttempted(ctx_, attempted));
  ASSERT_EQ(r.err, nullptr) << log_->Text();
  EXPECT_EQ(r.classifier, stat);
  EXPECT_EQ(device_->PrivilegeType, "preset");
  EXPECT_TRUE(client_->Calls().size() == 1u);  // the static classifier's command alone

  // Fresh: "id" plainly and elevated, both a user.
  r = ClassifyDevice(ctx_);
  ASSERT_EQ(r.err, nullptr);
  EXPECT_EQ(device_->PrivilegeType, "user");
  EXPECT_EQ(device_->PrivilegeCommand, "sudo");
  // A failing probe fails the classification, with the static classifier.
  client_->On("id", {"", 0, false, "channel closed"});
  r = ClassifyDevice(ctx_);
  ASSERT_NE(r.err, nullptr);
  EXPECT_EQ(r.err->Error(), "channel closed");
  EXPECT_EQ(r.classifier, stat);
  classifier::SetStaticClassifier(nullptr);

  // Normal classifiers: after "root" the second classifier does not probe again; after "user"
  // it does (and finds the probe already tried, which is passed over).
  client_->On("id", {"uid=1000(u) gid=1000(u)"});
  classifier::SetClassifiers(
      {MakeClassifier("a", "serveros", {}), MakeClassifier("b", "serveros", {}),
       MakeClassifier("c", "serveros",
                      {Func("o", "os", Extract("(\\w+)", "ostype", {"ostype"}))})});
  client_->On("os", {"linux"});
  for (const std::string user : {"root", "u"}) {
    auto access = std::make_shared<internal::messagetypes::access::AccessConfig>();
    access->Username = user;
    (void)log_->Take();
    auto n = ClassifyDevice(api::WithAccess(ctx_, access));
    ASSERT_EQ(n.err, nullptr) << user;
    EXPECT_EQ(n.classifier->Name, "c");
    EXPECT_EQ(device_->PrivilegeType, user == "root" ? "root" : "user");
    const bool skipped = log_->Text().find("skipping - already have elevated privilegeType:root") !=
                         std::string::npos;
    EXPECT_EQ(skipped, user == "root") << log_->Text();
  }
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

// The fact collectors' rules on the rows their functions leave: which rows are kept, cleaned
// or dropped, and how the merge id's length and parsers decide. One case a row.
TEST_F(ClassifyTest, FactCollectorsKeepCleanAndDropRows) {
  // A parser that makes one row of the named fields from every line matching the pattern.
  const auto rows = [](const std::string& pattern, std::vector<std::string> names) {
    class_::Parser p;
    p.Rawk.Init();
    std::vector<library::rawk::RawkValue> values;
    for (size_t i = 0; i < names.size(); ++i) {
      values.push_back({.Name = names[i], .Index = static_cast<int64_t>(i) + 1});
    }
    p.Rawk.AddLineRule(pattern, std::move(values)).SetType(library::rawk::ResultTypeList);
    return p;
  };
  const auto Out = [](std::string content) { return Reply{std::move(content), 0, false, ""}; };
  const auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Reply>> replies;  // command line, reply
    std::function<void(class_::Classifier&)> functions;
    std::function<void(const Context&, class_::Classifier&, ClassifyMap&, CommandOutputMap&)> check;
  };
  const Case cases[] = {
      {"the later of two environment rows wins, both sides trimmed",
       {{"env", Out("env PATH= /bin \nenv HOME=/root\nenv PATH=/usr/bin")}},
       [&](class_::Classifier& c) {
         c.EnvironmentFunctions = {Func("e", "env", rows("^env ([^=]+)=(.*)$", {"name", "value"}))};
       },
       [](const Context& ctx, class_::Classifier& c, ClassifyMap& m, CommandOutputMap& o) {
         auto r = GetEnvironments(ctx, c, m, o);
         EXPECT_EQ(r.err, nullptr);
         EXPECT_EQ(r.fact, (device::Environment{{"HOME", "/root"}, {"PATH", "/usr/bin"}}));
       }},
      {"host names: the local names go, repeats stay",
       {{"hosts", Out("host=LocalHost\nhost=local\nhost=Web01\nhost=web01")}},
       [&](class_::Classifier& c) {
         c.HostnamesFunctions = {Func("h", "hosts", rows("^host=(.*)$", {"hostname"}))};
       },
       [](const Context& ctx, class_::Classifier& c, ClassifyMap& m, CommandOutputMap& o) {
         auto r = GetHostnames(ctx, c, m, o);
         EXPECT_EQ(r.err, nullptr);
         EXPECT_EQ(r.fact, (std::vector<std::string>{"web01", "web01"}));
       }},
      {"addresses: loopback, unspecified, link-local, empty and repeats go; the device's joins",
       {{"ips", Out("ip=127.0.0.1\nip=0.0.0.0\nip=169.254.10.1\nip=::1\nip=\nip=10.1.1.1\n"
                    "ip=10.1.1.1\nip=fd00::7")}},
       [&](class_::Classifier& c) {
         c.IPAddrsFunctions = {Func("i", "ips", rows("^ip=(.*)$", {"ipaddress"}))};
       },
       [&](const Context& ctx, class_::Classifier& c, ClassifyMap& m, CommandOutputMap& o) {
         auto r = GetIPAddrs(ctx, c, m, o);
         EXPECT_EQ(r.err, nullptr);
         EXPECT_EQ(sorted(r.fact), (std::vector<std::string>{"10.1.1.1", "10.9.8.7", "fd00::7"}));
       }},
      {"addresses: with no function applying, the device's own",
       {},
       [&](class_::Classifier& c) {
         c.IPAddrsFunctions = {Func("i", "ips", rows("^ip=(.*)$", {"ipaddress"}), "aix")};
       },
       [&](const Context& ctx, class_::Classifier& c, ClassifyMap& m, CommandOutputMap& o) {
         m["ostype"] = "linux";
         auto r = GetIPAddrs(ctx, c, m, o);
         EXPECT_EQ(r.fact, (std::vector<std::string>{"10.9.8.7"}));
       }},
      {"listeners: one per transport and port",
       {{"listen", Out("tcp 22\ntcp  22 \nudp 22\ntcp 80")}},
       [&](class_::Classifier& c) {
         c.ListenerFunctions = {
             Func("l", "listen", rows("^(\\S+)\\s+(\\S+)", {"transport", "port"}))};
       },
       [&](const Context& ctx, class_::Classifier& c, ClassifyMap& m, CommandOutputMap& o) {
         auto r = GetListeners(ctx, c, m, o);
         EXPECT_EQ(r.err, nullptr);
         std::vector<std::string> got;
         for (const auto& l : r.fact) got.push_back(l.Transport + "/" + l.LocalPort);
         EXPECT_EQ(sorted(got), (std::vector<std::string>{"tcp/22", "tcp/80", "udp/22"}));
       }},
      {"merge id: a first of 7 characters gives way to a longer second",
       {{"m1", Out("mergeid abcdefg")}, {"m2", Out("mergeid abcdefgh12")}},
       [&](class_::Classifier& c) {
         c.MergeIDFunctions = {
             Func("short", "m1", Extract("mergeid (\\S+)", "mergeid", {"mergeid"})),
             Func("long", "m2", Extract("mergeid (\\S+)", "mergeid", {"mergeid"}))};
       },
       [&](const Context& ctx, class_::Classifier& c, ClassifyMap& m, CommandOutputMap& o) {
         auto r = GetMergeID(ctx, c, m, o);
         EXPECT_EQ(r.err, nullptr);
         EXPECT_EQ(r.fact, "abcdefgh12");
         UnlockMergeID(r.fact, "10.9.8.7");
       }},
      {"merge id: 7 characters only",
       {{"m1", Out("mergeid abcdefg")}},
       [&](class_::Classifier& c) {
         c.MergeIDFunctions = {
             Func("short", "m1", Extract("mergeid (\\S+)", "mergeid", {"mergeid"}))};
       },
       [](const Context& ctx, class_::Classifier& c, ClassifyMap& m, CommandOutputMap& o) {
         auto r = GetMergeID(ctx, c, m, o);
         ASSERT_NE(r.err, nullptr);
         EXPECT_EQ(r.err->Error(), "Insufficient length for MergeID:abcdefg");
       }},
      {"merge id: no parser finds one",
       {{"m1", Out("nothing here")}},
       [&](class_::Classifier& c) {
         c.MergeIDFunctions = {
             Func("none", "m1", Extract("mergeid (\\S+)", "mergeid", {"mergeid"}))};
       },
       [](const Context& ctx, class_::Classifier& c, ClassifyMap& m, CommandOutputMap& o) {
         m["ostype"] = "linux";
         auto r = GetMergeID(ctx, c, m, o);
         ASSERT_NE(r.err, nullptr);
         EXPECT_EQ(r.err->Error(), "no MergeIDParser found for ostype: linux");
         EXPECT_EQ(r.fact, "");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client_ = std::make_shared<ScriptedClient>("ssh", "command", device_);
    ctx_ = WithClient(client_);
    for (const auto& [line, reply] : c.replies) client_->On(line, reply);
    class_::Classifier classifier;
    c.functions(classifier);
    ClassifyMap facts;
    CommandOutputMap outputs;
    c.check(ctx_, classifier, facts, outputs);
  }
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
  UnlockMergeID(r.result->MergeID, device_->Addr);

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
  // Releasing it for this device's address leaves the other's reservation.
  UnlockMergeID(device::MergeIDType("aa:bb:cc:dd:ee:00;aa:bb:cc:dd:ee:01"), device_->Addr);
  EXPECT_EQ(LockMergeID(device::MergeIDType("aa:bb:cc:dd:ee:00;aa:bb:cc:dd:ee:01"), "10.0.0.9"),
            "10.0.0.1");
  UnlockMergeID(device::MergeIDType("aa:bb:cc:dd:ee:00;aa:bb:cc:dd:ee:01"), "10.0.0.1");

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
