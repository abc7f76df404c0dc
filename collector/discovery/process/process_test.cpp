#include "collector/discovery/process/process.h"

#include <gtest/gtest.h>

#include "collector/client/connclient/failures.h"
#include "collector/discovery/classifier/classifier.h"
#include "collector/discovery/process/scripted_test.h"
#include "collector/log/capture_test.h"
#include "internal/messagetypes/loggingservice/loggingservice.h"
#include "internal/tolmapi/tolmapi.h"

namespace collector::discovery::process {
namespace {

namespace api = internal::tolmapi;
namespace class_ = internal::messagetypes::class_;
using testing::Reply;
using testing::ScriptedClient;
using testing::WithClient;

class_::Precondition Cond(std::string name, std::string value, std::string comparison = "") {
  return {std::move(name), std::move(value), std::move(comparison)};
}

TEST(CheckPrecondition, Table) {
  const ClassifyMap facts = {{"ostype", "linux"}, {"dist", "ba"}, {"empty", ""}};
  struct Case {
    const char* what;
    Preconditions p;
    bool ok;
  };
  const Case cases[] = {
      {"no conditions", {{}, ""}, true},
      {"no conditions, or", {{}, "or"}, true},
      {"contains, case ignored", {{Cond("OSTYPE", "LIN")}, ""}, true},
      {"contains fails", {{Cond("ostype", "win")}, ""}, false},
      {"all must hold", {{Cond("ostype", "lin"), Cond("dist", "x")}, "and"}, false},
      {"all hold", {{Cond("ostype", "lin"), Cond("dist", "b")}, "and"}, true},
      {"or: a missing key first fails though the second matches",
       {{Cond("nokey", "x"), Cond("ostype", "linux")}, "or"},
       false},
      {"or: the second matches", {{Cond("ostype", "win"), Cond("dist", "ba")}, "or"}, true},
      {"or: none matches", {{Cond("ostype", "win"), Cond("dist", "x")}, "or"}, false},
      {"an empty name", {{Cond("", "x")}, "or"}, false},
      {"regex a* on ba: the leftmost match is empty", {{Cond("dist", "a*", "regex")}, ""}, false},
      {"regex a+ on ba", {{Cond("dist", "a+", "regex")}, ""}, true},
      {"regex ^$ on an empty value", {{Cond("empty", "^$", "regex")}, ""}, false},
      {"regex ^$ on a value", {{Cond("ostype", "^$", "regex")}, ""}, false},
      {"regex as written: a capital never matches",
       {{Cond("ostype", "Linux", "regex")}, ""},
       false},
      {"regex", {{Cond("ostype", "^li.ux$", "regex")}, ""}, true},
      {"comparison is exact: Regex means containment",
       {{Cond("ostype", "li.ux", "Regex")}, ""},
       false},
  };
  for (const auto& c : cases) {
    auto r = CheckPrecondition(c.p, facts);
    EXPECT_EQ(r.ok, c.ok) << c.what;
    EXPECT_EQ(r.err, nullptr) << c.what;
  }
  auto bad = CheckPrecondition({{Cond("ostype", "(", "regex")}, ""}, facts);
  EXPECT_FALSE(bad.ok);
  ASSERT_NE(bad.err, nullptr);
  EXPECT_EQ(bad.err->Error().rfind("unable to compile regex:(: error parsing regexp: ", 0), 0u)
      << bad.err->Error();
}

// A parser that stores the first match of pattern's group 1 under name.
class_::Parser Extract(const std::string& pattern, const std::string& name,
                       const std::string& next = "", std::vector<std::string> classify = {}) {
  class_::Parser p;
  p.Rawk.Init();
  p.Rawk.AddContentRule(pattern, {{.Name = name, .Index = 1}}).SetNext(next);
  p.ClassifyFields = std::move(classify);
  return p;
}

class_::Command Cmd(std::string name, std::string line, class_::Parser parser = {},
                    class_::CommandFuncName ref = {}) {
  class_::Command c;
  c.Name = std::move(name);
  c.CommandLine = std::move(line);
  c.Parser = std::move(parser);
  c.CommandOutput = std::move(ref);
  return c;
}

class_::Function Func(std::string name, std::vector<class_::Command> commands,
                      std::string os_type = "") {
  class_::Function f;
  f.Name = std::move(name);
  f.OsType = std::move(os_type);
  f.Commands = std::move(commands);
  return f;
}

class RunFunctionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = collector::log::CaptureAllLevels();
    client_ = std::make_shared<ScriptedClient>("ssh", "command");
    ctx_ = WithClient(client_);
    classifier_.DeviceType = "serveros";
    classifier::SetFuncCommands({});
    classifier::SetPlatformFunctions({});
  }
  void TearDown() override {
    classifier::SetFuncCommands({});
    classifier::SetPlatformFunctions({});
  }
  RunFunctionResult Run(const class_::Function& f, CommandOutputMap* outputs = nullptr,
                        ResultMapRef in_map = nullptr, std::string in_string = "") {
    return RunFunction(ctx_, f, classifier_, facts_, in_map, {}, in_string, outputs);
  }
  std::vector<std::string> StepLabels() {
    std::vector<std::string> out;
    for (const auto& o : api::GetDeviceStatusDetail(ctx_)->CommandOutputs) {
      out.push_back(o.CommandLine);
    }
    return out;
  }

  std::shared_ptr<collector::log::CaptureWriter> log_;
  std::shared_ptr<ScriptedClient> client_;
  Context ctx_;
  class_::Classifier classifier_;
  ClassifyMap facts_;
};

TEST_F(RunFunctionTest, GatesSayNextFunctionAndRunNothing) {
  facts_["ostype"] = "Linux";
  auto r = Run(Func("f", {Cmd("c", "uname")}, "linux"));
  EXPECT_EQ(r.next, "nextfunction");
  EXPECT_EQ(r.err, nullptr);
  EXPECT_FALSE(r.found);

  auto f = Func("g", {Cmd("c", "uname")});
  f.Preconditions = {{Cond("dist", "x")}, ""};
  r = Run(f);
  EXPECT_EQ(r.next, "nextfunction");
  EXPECT_EQ(r.err, nullptr);

  f.Preconditions = {{Cond("ostype", "(", "regex")}, ""};
  r = Run(f);
  ASSERT_NE(r.err, nullptr);
  EXPECT_EQ(r.err->Error().rfind("unable to CheckPrecondition: unable to compile regex:(", 0), 0u)
      << r.err->Error();
  EXPECT_TRUE(client_->Calls().empty());
  EXPECT_EQ(StepLabels(), std::vector<std::string>{"RunFunction"});
}

TEST_F(RunFunctionTest, RunsParsesAndCopiesClassifyFields) {
  client_->On("uname -a", {"Linux web01 6.1.0 x86_64 GNU/Linux"});
  client_->On("arch", {"X86_64"});
  auto f = Func("platform", {Cmd("os", "uname -a", Extract("^(\\w+)", "ostype", "", {" OSType "})),
                             Cmd("arch", "arch", Extract("(\\S+)", "osarch", "done", {"osarch"})),
                             Cmd("never", "never")});
  CommandOutputMap outputs;
  auto r = Run(f, &outputs, std::make_shared<ResultMap>(ResultMap{{"kept", "1"}}));
  EXPECT_EQ(r.err, nullptr);
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.next, "done");
  EXPECT_EQ(facts_["ostype"], "linux");
  EXPECT_EQ(facts_["osarch"], "x86_64");
  EXPECT_EQ(r.outResultString, "X86_64");
  ASSERT_NE(r.outResultMap, nullptr);
  EXPECT_EQ((*r.outResultMap)["kept"], "1");
  EXPECT_EQ((*r.outResultMap)["ostype"], "Linux");
  EXPECT_EQ(client_->Lines(), (std::vector<std::string>{"uname -a", "arch"}));
  // Each run asks the client to ignore a missing end-of-command marker.
  EXPECT_TRUE(client_->Calls()[0].options.GetIgnoreExitMissingError());
  ASSERT_TRUE(outputs.contains("platform:os"));
  EXPECT_EQ(outputs["platform:os"].CommandLine, "uname -a");
  EXPECT_TRUE(outputs["platform:os"].Executed);
  EXPECT_EQ(StepLabels(), (std::vector<std::string>{"func.Name", "func.Cmd", "func.Cmd"}));
}

TEST_F(RunFunctionTest, AMissingClassifyFieldErasesTheFactAndStillCounts) {
  facts_["dist"] = "debian";
  client_->On("cat /etc/os-release", {"NAME=x"});
  auto r =
      Run(Func("f", {Cmd("c", "cat /etc/os-release", Extract("ID=(\\w+)", "dist", "", {"dist"}))}));
  EXPECT_TRUE(r.found);
  EXPECT_EQ(facts_["dist"], "");
}

TEST_F(RunFunctionTest, ReferencedOutputsRunOnceAndAreReused) {
  client_->On("uname -a", {"Linux web01"});
  classifier::SetFuncCommands(
      {{"shared:uname", std::make_shared<class_::Command>(Cmd("uname", "uname -a"))}});
  const class_::CommandFuncName ref{"shared", "uname"};
  CommandOutputMap outputs;
  // Two functions of different classifiers read the same registered command: it runs once.
  auto first = Run(Func("a", {Cmd("c", "ignored", Extract("^(\\w+)", "os"), ref)}), &outputs);
  auto second = Run(Func("b", {Cmd("c", "ignored", Extract("^(\\w+)", "os"), ref)}), &outputs);
  EXPECT_EQ(client_->Lines(), std::vector<std::string>{"uname -a"});
  EXPECT_EQ(second.outResultString, "Linux web01");
  EXPECT_EQ((*second.outResultMap)["os"], "Linux");
  EXPECT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs["shared:uname"].CommandLine, "uname -a");

  // A command without a reference runs even when its key is recorded; the record stays.
  client_->On("uname -a", {"Linux changed"});
  auto own = Run(Func("shared", {Cmd("uname", "uname -a", Extract("(changed)", "x"))}), &outputs);
  EXPECT_EQ(client_->Lines().size(), 2u);
  EXPECT_EQ((*own.outResultMap)["x"], "changed");
  EXPECT_EQ(outputs["shared:uname"].Content, "Linux web01");

  // A reference neither recorded nor registered ends the function with no error and the next
  // state of the command before.
  const auto first_cmd = Cmd("first", "true", Extract("(.*)", "x", "nextcommand"));
  const auto alone = Run(Func("m", {first_cmd}));
  auto missing =
      Run(Func("m", {first_cmd, Cmd("c", "", {}, {"nowhere", "cmd"}), Cmd("after", "after")}),
          &outputs);
  EXPECT_EQ(missing.err, nullptr);
  EXPECT_FALSE(alone.next.empty());
  EXPECT_EQ(missing.next, alone.next);
  EXPECT_EQ(client_->Lines().back(), "true");
  EXPECT_NE(log_->Text().find("missing referenced (dst) CommmandOuput - from m:c => nowhere:cmd"),
            std::string::npos);
}

TEST_F(RunFunctionTest, ReplayReadsRecordedOutputsAndRunsNothing) {
  ctx_ = ctx_.With(std::string(api::kTest), std::string("true"));
  CommandOutputMap outputs;
  outputs["f:os"].Content = "Linux replayed";
  auto r = Run(Func("f", {Cmd("os", "uname", Extract("^(\\w+)", "ostype", "", {"ostype"})),
                          Cmd("ref", "", {}, {"nowhere", "cmd"})}),
               &outputs);
  EXPECT_EQ(r.err, nullptr);
  EXPECT_EQ(facts_["ostype"], "linux");
  EXPECT_TRUE(client_->Calls().empty());
  // The missing reference goes on with empty content in replay mode, and is recorded.
  EXPECT_EQ(r.outResultString, "");
  EXPECT_TRUE(outputs.contains("nowhere:cmd"));
}

TEST_F(RunFunctionTest, ErrorsPersistUntilALaterCommandSucceeds) {
  client_->On("bad", {"oops", 1});
  client_->On("good", {"fine"});
  client_->On("banner", {"x;uname -a;y"});
  // A non-zero exit makes the parser say "err"; a later successful parse clears the error.
  auto cleared = Run(
      Func("f", {Cmd("a", "bad", Extract("(.*)", "x")), Cmd("b", "good", Extract("(.*)", "y"))}));
  EXPECT_EQ(cleared.err, nullptr);
  // A reused output that is not parsed leaves it.
  CommandOutputMap outputs;
  outputs["other:cmd"] = {true, {}, "cmd", "recorded", false, 0};
  auto kept =
      Run(Func("g", {Cmd("a", "bad", Extract("(.*)", "x")), Cmd("b", "", {}, {"other", "cmd"})}),
          &outputs);
  ASSERT_NE(kept.err, nullptr);
  EXPECT_EQ(kept.err->Error(), "unable to parse content:oops");
  EXPECT_EQ(kept.next, "err");
  EXPECT_EQ(kept.outResultString, "recorded");
  EXPECT_EQ(StepLabels().back(), "RunFunction");
  // An output that carries ";uname -a;" is neither recorded nor parsed; the next command runs.
  auto skipped = Run(
      Func("h", {Cmd("b", "banner", Extract("(.*)", "y", "done")), Cmd("c", "good")}), &outputs);
  EXPECT_FALSE(outputs.contains("h:b"));
  EXPECT_TRUE(outputs.contains("h:c"));
  EXPECT_EQ(skipped.outResultString, "fine");
}

TEST_F(RunFunctionTest, ExecutionErrors) {
  client_->On("nomarker",
              {"partial", 0, false, "ssh: ExitMissingError", client::connclient::ErrExitMissing()});
  client_->On("fails", {"", 0, false, "session refused"});
  auto ignored = Run(Func("f", {Cmd("a", "nomarker", Extract("(partial)", "x"))}));
  EXPECT_EQ(ignored.err, nullptr);
  EXPECT_EQ((*ignored.outResultMap)["x"], "partial");

  auto in = std::make_shared<ResultMap>(ResultMap{{"in", "1"}});
  auto failed = Run(Func("f", {Cmd("a", "nomarker", Extract("(partial)", "x")), Cmd("b", "fails"),
                               Cmd("c", "never")}),
                    nullptr, in, "before");
  ASSERT_NE(failed.err, nullptr);
  EXPECT_EQ(failed.err->Error(), "session refused");
  // The parser state handed in comes back, unchanged, whatever the earlier commands parsed.
  EXPECT_EQ(failed.outResultMap, in);
  EXPECT_EQ(*in, (ResultMap{{"in", "1"}}));
  EXPECT_EQ(failed.outResultString, "partial");
  EXPECT_NE(client_->Lines().back(), "never");

  ctx_ = api::UpdateConnClient(ctx_, nullptr);
  auto none = Run(Func("f", {Cmd("a", "x")}));
  ASSERT_NE(none.err, nullptr);
  EXPECT_EQ(none.err->Error(), "Aborting - missing client");
}

TEST_F(RunFunctionTest, NextStatesEndTheFunctionOrGoOn) {
  client_->fallback = {"x"};
  for (const std::string next : {"done", "nextfunction", "nextclassifier"}) {
    auto r = Run(Func("f", {Cmd("a", "a", Extract("(x)", "v", next)), Cmd("b", "b")}));
    EXPECT_EQ(r.next, next);
    EXPECT_EQ(client_->Lines().back(), "a") << next;
  }
  for (const std::string next : {"nextcommand", "nextrule", "", "other"}) {
    auto r = Run(Func("f", {Cmd("a", "a", Extract("(x)", "v", next)), Cmd("b", "b")}));
    EXPECT_EQ(client_->Lines().back(), "b") << next;
  }
}

TEST_F(RunFunctionTest, ThePlatformFunctionOfTheOSGoesIntoTheContext) {
  auto prompt = std::make_shared<class_::Function>();
  prompt->PromptRegex = "[>#]$";
  classifier::SetPlatformFunctions({{"ios", prompt}});
  facts_["ostype"] = "ios";
  auto r = Run(Func("f", {Cmd("a", "show version")}));
  EXPECT_EQ(api::GetDiscoveryPlatformFunction(r.ctx), prompt);
}

}  // namespace
}  // namespace collector::discovery::process
