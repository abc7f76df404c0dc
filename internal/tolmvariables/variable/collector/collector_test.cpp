#include "internal/tolmvariables/variable/collector/collector.h"

#include <gtest/gtest.h>

#include <ctime>
#include <mutex>

#include "collector/config/encrypt/encrypt.h"
#include "collector/executor/commandcontent/commandcontent.h"
#include "collector/log/capture_test.h"
#include "collector/log/log.h"
#include "internal/tolmapi/tolmapi.h"
#include "internal/tolmvariables/variable/variable.h"

namespace internal::tolmvariables::variable::collector {
namespace {

namespace encrypt = ::collector::config::encrypt;
namespace log = ::collector::log;

struct Vars {  // the variable maps of a job, as the monitor configuration gives them
  std::map<std::string, EncryptedString> ConfigMap_flat;
  std::map<std::string, EncryptedString> RepoMap_flat;
  std::map<std::string, std::string> EnvMap_flat;
  std::map<std::string, std::string> ProcessMap_flat;
};

struct Device {
  std::string Addr;
  std::string GetDeviceConfigField(std::string_view name) const {
    return name == "addr" || name == "Addr" ? Addr : "";
  }
};

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

class ReplaceVarsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    encrypt::Reset();
    encrypt::SetAPIKey(std::string(kKey));
    log::InitLoggers(lines_, lines_, lines_, lines_);
    SetLookups({});
  }
  void TearDown() override {
    encrypt::Reset();
    SetLookups({});
  }

  ReplaceResult Run(std::string_view text, const Vars* vars, const Params* params = nullptr,
                    const Device* device = nullptr, std::string_view name = "",
                    std::string_view owner = "") {
    return ReplaceVars<Vars, Device>(ctx_, text, vars, device, name, owner, params);
  }

  Context ctx_;
  std::shared_ptr<log::CaptureWriter> lines_ = std::make_shared<log::CaptureWriter>();
};

TEST_F(ReplaceVarsTest, Cases) {
  Vars with_env;
  with_env.EnvMap_flat = {{"A", "alpha"}};
  with_env.ProcessMap_flat = {{"X#svc#own", "proc"}};
  Vars empty;
  const Params p = {{"P", "pv"}, {"Q", "$env{A}!"}, {"SELF", "$param{SELF}"}};
  const Device dev{"10.0.0.9"};
  struct Case {
    std::string name, text;
    const Vars* vars;
    const Params* params;
    const Device* device;
    std::string svc, owner, want;
    bool found;
  } cases[] = {
      {"env", "$env{A}", &with_env, nullptr, nullptr, "", "", "alpha", true},
      {"map name in capitals", "$ENV{A}", &with_env, nullptr, nullptr, "", "", "alpha", true},
      {"empty env stays", "$env{A}", &empty, nullptr, nullptr, "", "", "$env{A}", false},
      {"unavailable after available is removed", "$param{P} $env{A}", &empty, &p, nullptr, "", "",
       "pv ", true},
      {"unavailable before available stays", "$env{A} $param{P}", &empty, &p, nullptr, "", "",
       "$env{A} pv", true},
      {"value brings a variable", "[$param{Q}]", &with_env, &p, nullptr, "", "", "[alpha!]", true},
      {"value equal to its variable ends the pass", "$param{P} $param{SELF}", &empty, &p, nullptr,
       "", "", "$param{P} $param{SELF}", true},
      {"process without service", "$process{X}", &with_env, nullptr, nullptr, "", "", "$process{X}",
       false},
      {"process with service", "$process{X}", &with_env, nullptr, nullptr, "svc", "own", "proc",
       true},
      {"unknown map never touched", "$foo{X} $param{P} $foo{X}", &empty, &p, nullptr, "", "",
       "$foo{X} pv $foo{X}", true},
      {"device field", "ping $device{addr}", nullptr, nullptr, &dev, "", "", "ping 10.0.0.9", true},
      {"missing key of an available map", "<$param{NONE}>", nullptr, &p, nullptr, "", "", "<>",
       true},
      {"no variables", "plain text", &with_env, &p, &dev, "", "", "plain text", false},
      {"date with unknown key", "[$date{week}]", nullptr, nullptr, nullptr, "", "", "[]", true},
      {"setting table is empty", "$setting{S}", nullptr, nullptr, nullptr, "", "", "$setting{S}",
       false},
      {"client without a terminal client", "$client{prompt}", nullptr, nullptr, nullptr, "", "",
       "$client{prompt}", false},
  };
  for (const auto& c : cases) {
    auto r = Run(c.text, c.vars, c.params, c.device, c.svc, c.owner);
    EXPECT_EQ(r.text, c.want) << c.name;
    EXPECT_EQ(r.found, c.found) << c.name;
  }
}

TEST_F(ReplaceVarsTest, Dates) {
  auto r = Run("$date{date}|$date{date_local}", nullptr);
  const std::time_t now = std::time(nullptr);
  EXPECT_EQ(r.text, GetDateValueAt("date", now) + "|" + GetDateValueAt("date_local", now));
}

TEST_F(ReplaceVarsTest, DecryptedValuesJoinTheSecrets) {
  Vars vars;
  vars.ConfigMap_flat = {{"pw", encrypt::EncryptCtx()->Encrypt("s3cret-pw")},
                         {"plain", EncryptedString("visible")}};
  vars.RepoMap_flat = {{"token", encrypt::EncryptCtx()->Encrypt("tok-123")}};
  ASSERT_TRUE(vars.ConfigMap_flat["pw"].IsEncrypted());
  auto r = Run("login $config{pw} $config{plain} $repo{token}", &vars);
  EXPECT_EQ(r.text, "login s3cret-pw visible tok-123");
  EXPECT_EQ(internal::tolmapi::GetEncryptedStrings(r.ctx),
            (std::vector<std::string>{"s3cret-pw", "tok-123"}));
  EXPECT_TRUE(internal::tolmapi::GetEncryptedStrings(ctx_).empty());

  // What later steps make of the secrets under that context hides them: the masked output, its
  // log excerpt, the log line and the error value a failure returns.
  namespace cc = ::collector::executor::commandcontent;
  std::string output = cc::GetContentFromString(
                           "tolm\\_start\nuser ok\npw=s3cret-pw\n"
                           "\x1b[1mtok-123\x1b[0m\ntolm\\_end\\_1\\_",
                           "")
                           .content;
  for (const auto& secret : internal::tolmapi::GetEncryptedStrings(r.ctx)) {
    output = cc::ReplaceStars(output, secret);
  }
  const std::string excerpt = cc::GenerateLogOutput("cmd", output);
  auto err = log::Errorf(r.ctx, "command failed: %v (%v)", r.text, output);
  for (const std::string& text : {output, excerpt, err->Error(), lines_->Text()}) {
    EXPECT_EQ(text.find("s3cret-pw"), std::string::npos) << text;
    EXPECT_EQ(text.find("tok-123"), std::string::npos) << text;
  }
  EXPECT_NE(output.find("pw=*********"), std::string::npos);
}

TEST_F(ReplaceVarsTest, EmptyDecryptedValueIsNotASecret) {
  Vars vars;
  vars.ConfigMap_flat = {{"a", EncryptedString("x")}, {"empty", EncryptedString("")}};
  auto r = Run("[$config{empty}]", &vars);
  EXPECT_EQ(r.text, "[]");
  EXPECT_TRUE(internal::tolmapi::GetEncryptedStrings(r.ctx).empty());
}

// A value that leads back to itself stops at the pass limit, at 64 times the text (at least
// 1 MiB) before it is passed, or once the passes have read four times that much (a text of many
// references to values that lead to each other without growing was read again at every pass).
TEST_F(ReplaceVarsTest, ValuesThatLeadBackStopWithAWarning) {
  const auto times = [](int n, const std::string& s) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string name;
    Params params;
    std::string text;
    std::string warning;
  } cases[] = {
      {"through another value",
       {{"A", "$param{B}"}, {"B", "$param{A}"}},
       "$param{A}",
       "stopped after 64 passes: a value"},
      {"growing by itself", {{"A", "x$param{A}"}}, "$param{A}", "stopped after 64 passes: a value"},
      {"doubling",
       {{"A", "$param{A}$param{A}"}},
       "$param{A}",
       "17 passes: a value refers back to itself and grows the text past 1048576 bytes"},
      {"a thousandfold",
       {{"A", times(1000, "$param{A}")}},
       "$param{A}",
       "stopped after 2 passes: a value refers back to itself and grows"},
      {"large, then through another value",
       {{"A", times(1000, "$param{B}")},
        {"B", times(100, "$param{C}")},
        {"C", "$param{D}"},
        {"D", "$param{C}"}},
       "$param{A}",
       "stopped after 6 passes, having read"},
  };
  for (const auto& c : cases) {
    lines_->Take();
    auto r = Run(c.text, nullptr, &c.params);
    EXPECT_TRUE(r.found) << c.name;
    EXPECT_NE(r.text.find("$param{"), std::string::npos) << c.name;
    EXPECT_LE(r.text.size(), std::size_t{1} << 20) << c.name;
    const std::string log = lines_->Text();
    EXPECT_NE(log.find("variable substitution stopped after"), std::string::npos) << c.name;
    EXPECT_NE(log.find(c.warning), std::string::npos) << c.name << ": " << log;
  }
  // A deep but finite chain is followed to its end.
  Params chain;
  for (int i = 0; i < 30; ++i)
    chain["V" + std::to_string(i)] = "$param{V" + std::to_string(i + 1) + "}";
  chain["V30"] = "end";
  EXPECT_EQ(Run("$param{V0}", nullptr, &chain).text, "end");
}

TEST_F(ReplaceVarsTest, InstalledLookups) {
  Lookups l;
  l.client = [](const Context&, const std::string& key) -> std::optional<std::string> {
    return key == "prompt" ? std::optional<std::string>("#") : std::optional<std::string>("");
  };
  l.settings = [] {
    return std::map<std::string, EncryptedString>{
        {"S", encrypt::EncryptCtx()->Encrypt("setting-secret")}};
  };
  SetLookups(l);
  auto r = Run("$client{prompt} $setting{S}", nullptr);
  EXPECT_EQ(r.text, "# setting-secret");
  EXPECT_EQ(internal::tolmapi::GetEncryptedStrings(r.ctx),
            (std::vector<std::string>{"setting-secret"}));
}

TEST_F(ReplaceVarsTest, ReplaceVarConstraint) {
  const Params p = {{"P", "42"}, {"LIMIT", "10"}};
  varconstraint::VarConstraint plain{"count", "gt", "$param{LIMIT}"};
  auto r = ReplaceVarConstraint<Vars, Device>(ctx_, plain, nullptr, nullptr, &p);
  EXPECT_EQ(r.constraint.Value, "10");
  EXPECT_EQ(r.constraint.Name, "count");
  EXPECT_EQ(r.name_value, "");
  varconstraint::VarConstraint named{"$param{P}", "gt", "$param{LIMIT}"};
  r = ReplaceVarConstraint<Vars, Device>(ctx_, named, nullptr, nullptr, &p);
  EXPECT_EQ(r.name_value, "42");
  EXPECT_EQ(r.constraint.Name, "$param{P}");
  EXPECT_TRUE(r.constraint.Match(r.name_value));
}

}  // namespace
}  // namespace internal::tolmvariables::variable::collector
