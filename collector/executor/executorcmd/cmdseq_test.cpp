// The command-sequence engine on a scripted connection client: parameter references, labels
// and their limits, statuses and conditionals, ignore rules, parameter extraction and loops,
// time-outs and the deadline of a run.
#include "collector/executor/executorcmd/cmdseq.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "collector/executor/executorcmd/scripted_test.h"
#include "collector/executor/executorjob/monitorjob_test.h"
#include "collector/log/capture_test.h"
#include "internal/tolmapi/tolmapi.h"
#include "library/clock/clock.h"

namespace collector::executor::executorcmd {
namespace {

namespace api = internal::tolmapi;
namespace cc = collector::client::connclient;
using testing::Answer;
using testing::Cmd;
using testing::ScriptedClient;
using testing::Seq;
using namespace std::chrono_literals;
using Conditional = internal::messagetypes::conditional::Conditional;

Command Labelled(std::string label, std::string line, int64_t max = 0) {
  Command c = Cmd(std::move(line));
  c.Label = std::move(label);
  c.LabelMax = max;
  return c;
}

Conditional When(std::string match_type, std::string value, std::string status = "",
                 std::string go = "", std::string name = "") {
  Conditional c;
  c.Comparison.Name = std::move(name);
  c.Comparison.MatchType = std::move(match_type);
  c.Comparison.Value = std::move(value);
  c.StatusValue = std::move(status);
  c.GotoLabel = std::move(go);
  return c;
}

Command With(Command c, Conditional cond) {
  c.Conditionals.push_back(std::move(cond));
  return c;
}

class CmdSeqTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = collector::log::CaptureAllLevels();
    job_ = executorjob::testing::MonitorJob("10.9.8.7");
    UseClient(std::make_shared<ScriptedClient>());
  }
  void UseClient(std::shared_ptr<ScriptedClient> c) {
    client_ = std::move(c);
    ctx_ = api::UpdateConnClient(api::WithTraceID({}, "cmdseq-test"), client_);
  }
  CmdContentResult Run(const CommandSequence& seq, const JobFunc& runner = nullptr) {
    cmdseq_.Name = seq.Name;
    return GetCmdContent(ctx_, job_, seq, cmdseq_, runner);
  }
  CmdDataMap RunAll(std::vector<CommandSequence> seqs, const JobFunc& runner = nullptr) {
    job_.Service->CommandSeqs = std::move(seqs);
    return GetEachCmdContent(ctx_, job_, cmdseq_, runner);
  }
  static std::string Err(const CmdContentResult& r) { return r.err ? r.err->Error() : ""; }

  std::shared_ptr<collector::log::CaptureWriter> log_;
  std::shared_ptr<ScriptedClient> client_;
  Context ctx_;
  JobConfigData job_;
  CmdSeqContext cmdseq_;
};

TEST_F(CmdSeqTest, AWholeLineParameterReferenceReadsTheParameterWithoutARun) {
  cmdseq_.Params["host"] = "h1";
  // Its exit code is 0, which a conditional on "exitcode" sees.
  auto r = Run(Seq("s", {With(Cmd("$param{host}"), When("equal", "0", "zero", "", "exitcode"))}));
  EXPECT_EQ(r.status, "zero");
  EXPECT_EQ(r.content, "h1");
  EXPECT_EQ(r.commandLine, "$param{host}");
  EXPECT_TRUE(client_->calls.empty());

  // A missing parameter reads empty, and an empty success is "ignore".
  EXPECT_EQ(Run(Seq("s", {Cmd("$param{nope}")})).status, "ignore");

  // With any other text the line is run, its variables substituted.
  r = Run(Seq("s", {Cmd("$param{host} -v")}));
  EXPECT_EQ(client_->Lines(), std::vector<std::string>{"h1 -v"});
  EXPECT_EQ(r.content, "ran:h1 -v");
  EXPECT_EQ(r.status, "success");
}

TEST_F(CmdSeqTest, TheStepRunsWithTheCommandsOptions) {
  job_.Service->Timeout = 50s;
  job_.Vars.EnvMap_flat["E"] = "env-value";
  Command first = Cmd("echo $env{E}\\nnext");
  first.Sudo = true;
  first.Path = "/opt/bin";
  first.TimeoutType = "fixed";
  first.Timeout = 7s;
  Command second = Cmd("two");
  second.SkipGetPrompt = true;
  second.Timeout = 9s;  // no TimeoutType: the service's limit
  auto r = Run(Seq("s", {first, second}));
  ASSERT_EQ(client_->calls.size(), 2u);
  const auto& a = client_->calls[0];
  EXPECT_EQ(a.line, "echo env-value\nnext");
  EXPECT_EQ(a.options.GetTimeout(), 7s);
  EXPECT_TRUE(a.options.GetSudo());
  EXPECT_EQ(a.options.GetPrefixPath(), "/opt/bin");
  EXPECT_FALSE(a.options.GetSkipGetPrompt());
  EXPECT_TRUE(a.options.GetNextSkipGetPrompt());
  EXPECT_EQ(a.options.GetVars().EnvMap_flat.at("E"), "env-value");
  const auto& b = client_->calls[1];
  EXPECT_EQ(b.options.GetTimeout(), 50s);
  EXPECT_TRUE(b.options.GetSkipGetPrompt());
  EXPECT_FALSE(b.options.GetNextSkipGetPrompt());
  // The record carries the last step.
  EXPECT_EQ(r.commandLine, "two");
  EXPECT_EQ(r.content, "ran:two");
  EXPECT_FALSE(r.sudo);
}

TEST_F(CmdSeqTest, ExitWithBlanksIsALabelAndAJumpToItEndsTheSequence) {
  auto r = Run(Seq("s", {With(Cmd("a"), When("forcetrue", "", "", "EXIT ")), Cmd("b"),
                         Labelled("  Exit ", "c")}));
  EXPECT_EQ(r.err, nullptr);
  EXPECT_EQ(client_->Lines(), std::vector<std::string>{"a"});
  EXPECT_EQ(r.content, "ran:a");

  r = Run(Seq("s", {Cmd("x"), Labelled("Exit", "y")}));
  EXPECT_EQ(Err(r), "Command Label 'Exit' not permitted");
  EXPECT_EQ(r.status, "");
}

TEST_F(CmdSeqTest, ALabelsLimitCountsTheJumpsTakenToIt) {
  struct Case {
    int64_t max;
    size_t top_runs;
    std::string last;
  } cases[] = {{3, 3, "again"}, {1, 1, "again"}, {0, 5, "done"}};
  for (const auto& c : cases) {
    UseClient(std::make_shared<ScriptedClient>());
    client_->Script("check", {{"again"}, {"again"}, {"again"}, {"again"}, {"done"}});
    auto r = Run(Seq("s", {Labelled("Top", "top", c.max),
                           With(Cmd("check"), When("equal", "again", "", " top"))}));
    size_t top = 0;
    for (const auto& l : client_->Lines()) top += l == "top";
    EXPECT_EQ(top, c.top_runs) << "max " << c.max;
    EXPECT_EQ(r.content, c.last) << "max " << c.max;
    EXPECT_EQ(r.status, "success");
  }
}

TEST_F(CmdSeqTest, AJumpToADisabledCommandResumesAtTheNextEnabledOne) {
  Command disabled = Labelled("d", "disabled");
  disabled.Disable = true;
  auto r = Run(Seq("s", {With(Cmd("first"), When("forcetrue", "", "", "d")), Cmd("middle"),
                         disabled, Cmd("after")}));
  EXPECT_EQ(client_->Lines(), (std::vector<std::string>{"first", "after"}));
  EXPECT_EQ(r.content, "ran:after");
}

TEST_F(CmdSeqTest, AJumpToAMissingLabelIsAnError) {
  auto r = Run(Seq("s", {With(Cmd("a"), When("forcetrue", "", "warn", "Nowhere"))}));
  EXPECT_EQ(Err(r), "Command Label 'Nowhere' missing for goto");
  EXPECT_EQ(r.status, "warn");
}

TEST_F(CmdSeqTest, ConditionalsSetTheStatusFromContentExitCodeOrParameter) {
  client_->Script("probe", {{"v=12", 3}});
  cmdseq_.Params["p"] = "abc";
  struct Case {
    Conditional cond;
    std::string status;
  } cases[] = {
      {When("gt", "2", "warn", "", "exitcode"), "warn"},
      {When("lt", "2", "warn", "", "exitcode"), "success"},
      {When("contains", "=12", "matched"), "matched"},
      {When("prefix", "ab", "byparam", "", "p"), "byparam"},
      {When("equal", "", "absent", "", "missing"), "absent"},
      // A name with a variable compares the substituted name.
      {When("equal", "abc!", "subst", "", "$param{p}!"), "subst"},
  };
  for (const auto& c : cases) {
    auto r = Run(Seq("s", {With(Cmd("probe"), c.cond)}));
    EXPECT_EQ(r.status, c.status) << c.cond.Comparison.MatchType << " " << c.cond.Comparison.Name;
  }
  // The first matching row decides; StatusInit is the status before the rows.
  Command cmd = Cmd("probe");
  cmd.StatusInit = "unknown";
  cmd.Conditionals = {When("forcefalse", "", "no"), When("forcetrue", "", ""),
                      When("forcetrue", "", "late")};
  EXPECT_EQ(Run(Seq("s", {cmd})).status, "unknown");
}

TEST_F(CmdSeqTest, AFailOrErrorStatusEndsTheSequence) {
  auto r = Run(Seq("s", {With(Cmd("a"), When("contains", "ran", "fail")), Cmd("b")}));
  EXPECT_EQ(r.status, "fail");
  EXPECT_EQ(Err(r), "Command status:fail conditional_row:0");
  EXPECT_EQ(client_->Lines(), std::vector<std::string>{"a"});

  Command init = Cmd("c");
  init.StatusInit = "error";
  r = Run(Seq("s", {init, Cmd("d")}));
  EXPECT_EQ(r.status, "error");
  EXPECT_EQ(Err(r), "Command status:error");
}

TEST_F(CmdSeqTest, IgnoreRulesEndTheSequenceAsIgnore) {
  client_->Script("blank", {{" \n\t"}});
  client_->Script("denied", {{"% Permission denied on 10.9.8.7"}});
  Command empty = Cmd("blank");
  empty.IgnoreEmptyContent = true;
  Command err = Cmd("denied");
  err.IgnoreError = {"nothing", "denied on $device{Addr}"};
  Command cond = With(Cmd("c"), When("contains", "ran:", "ignore"));
  for (const auto& c : {empty, err, cond}) {
    auto r = Run(Seq("s", {c, Cmd("never")}));
    EXPECT_EQ(r.status, "ignore") << c.CommandLine;
    EXPECT_EQ(r.err, nullptr) << c.CommandLine;
  }
  for (const auto& l : client_->Lines()) EXPECT_NE(l, "never");

  Command bad = Cmd("denied");
  bad.IgnoreError = {"("};
  auto r = Run(Seq("s", {bad}));
  EXPECT_EQ(r.status, "error");
  EXPECT_EQ(Err(r), "Error match IgnoreError: error parsing regexp: missing ): (");
}

TEST_F(CmdSeqTest, StartPositionAndMissingCommandsOrClient) {
  cmdseq_.Pos = 2;
  auto r = Run(Seq("s", {Cmd("a"), Cmd("b")}));
  EXPECT_EQ(r.status, "error");
  EXPECT_EQ(Err(r), "cmdseqStartPos (2) >= number of command steps (2)\n");

  cmdseq_.Pos = 1;
  Command off = Cmd("b");
  off.Disable = true;
  r = Run(Seq("s", {Cmd("a"), off}));
  EXPECT_EQ(r.status, "fail");
  EXPECT_EQ(Err(r), "No commands defined or commands are all disabled");

  cmdseq_.Pos = -4;  // below 1: from the start
  ctx_ = api::UpdateConnClient(ctx_, nullptr);
  r = Run(Seq("s", {Cmd("a")}));
  EXPECT_EQ(r.status, "fail");
  EXPECT_EQ(Err(r), "Missing client");
}

TEST_F(CmdSeqTest, ShellOnlyStepsRunOnShellsOnly) {
  Command shell = Cmd("terminal length 0");
  shell.ShellModeOnly = true;
  (void)Run(Seq("s", {shell, Cmd("show")}));
  EXPECT_EQ(client_->Lines(), std::vector<std::string>{"show"});
  UseClient(std::make_shared<ScriptedClient>(std::string(cc::kConnTypeShell)));
  (void)Run(Seq("s", {shell, Cmd("show")}));
  EXPECT_EQ(client_->Lines(), (std::vector<std::string>{"terminal length 0", "show"}));
}

TEST_F(CmdSeqTest, TheOutputIsCutFilteredSortedAndExitMinusOneIsAnError) {
  client_->Script("show", {{"head\nBEGIN\nb 2\nc 3\na 1\nEND\ntail"}});
  cmdseq_.Params["from"] = "BEGIN";
  cmdseq_.Params["drop"] = "c";
  Command cmd = Cmd("show");
  cmd.Start = "$param{from}";
  cmd.End = "END";
  internal::messagetypes::contentfilter::FilterRule rule;
  rule.Regex = "^$param{drop}";
  rule.Type = internal::messagetypes::contentfilter::FilterTypeExcludeLine;
  cmd.Awk = {rule};
  cmd.AwkDefaultPrint = true;
  cmd.SortOutput = true;
  auto r = Run(Seq("s", {cmd}));
  EXPECT_EQ(r.content, "a 1\nb 2");

  client_->Script("json", {{"{\"b\":1,\n   \"a\":[2]}"}});
  r = Run(Seq("s", {Cmd("json")}));
  EXPECT_EQ(r.content, "{\n  \"b\": 1,\n  \"a\": [\n    2\n  ]\n}");

  client_->Script("cut", {{"partial", -1}});
  r = Run(Seq("s", {Cmd("cut")}));
  EXPECT_EQ(r.status, "error");
  EXPECT_EQ(Err(r), "Error getCmdContentTask: command: failed to collect full content");
}

TEST_F(CmdSeqTest, TimeOuts) {
  struct Case {
    std::string conn_type, protocol, timeout_type, status, err;
  } cases[] = {
      // A time-out that is ignored is an ordinary run of the partial output.
      {"command", "scripted", "ignore", "success", ""},
      {"command", "scripted", "", "timeout", "Error getCmdContentTask timedout: read timed out"},
      // A shell is reconnected; a successful reconnection leaves the time-out alone.
      {"shell", "ssh", "", "timeout", "Error getCmdContentTask timedout"},
      {"shell", "scripted", "", "timeout",
       "Error getCmdContentTask timedout: Invalid conn protocol type:scripted"},
  };
  for (const auto& c : cases) {
    UseClient(std::make_shared<ScriptedClient>(c.conn_type, c.protocol));
    client_->Script("slow", {{"partial", 0, true, library::errors::Error("read timed out")}});
    Command cmd = Cmd("slow");
    cmd.TimeoutType = c.timeout_type;
    auto r = Run(Seq("s", {cmd}));
    EXPECT_EQ(r.status, c.status) << c.conn_type << "/" << c.protocol;
    EXPECT_EQ(Err(r), c.err) << c.conn_type << "/" << c.protocol;
    if (c.status == "success") {
      EXPECT_EQ(r.content, "partial");
    }
  }
  // A telnet shell is reconnected by the telnet client, which refuses a client of another kind.
  UseClient(std::make_shared<ScriptedClient>("shell", "telnet"));
  client_->Script("slow", {{"partial", 0, true}});
  auto r = Run(Seq("s", {Cmd("slow")}));
  EXPECT_EQ(r.status, "timeout");
  EXPECT_THAT(Err(r),
              ::testing::HasSubstr(
                  "timedout: Invalid connclient type - expecting *telnetclient.TelnetClient"));
}

TEST_F(CmdSeqTest, AnEndlessJumpOverParameterStepsEndsAtTheDeadline) {
  library::clock::FakeClock clock;
  library::clock::SetDefault(&clock);
  auto [deadline_ctx, cancel] = api::WithTimeout(ctx_, 10s);
  ctx_ = deadline_ctx;
  cmdseq_.Params["x"] = "1";
  std::thread later([&] {
    std::this_thread::sleep_for(20ms);  // let the loop spin
    clock.Advance(11s);
  });
  auto r = Run(Seq("s", {Labelled("top", "$param{x}"),
                         With(Cmd("$param{x}"), When("forcetrue", "", "", "top"))}));
  later.join();
  cancel();
  library::clock::SetDefault(nullptr);
  EXPECT_EQ(r.status, "timeout");
  EXPECT_TRUE(r.err && r.err->Error().find("context deadline exceeded") != std::string::npos)
      << Err(r);
  EXPECT_TRUE(client_->calls.empty());
}

TEST_F(CmdSeqTest, ParameterPatternsAndTheirFlags) {
  const std::string content = "x\nName: a\nname: b\n";
  Params params;
  auto r = GetCmdParamsTask(ctx_, false, content, {"^name: (?P<n>\\w+)$"}, nullptr, &params);
  ASSERT_EQ(r.err, nullptr);
  // Without a flag group "(?m)" goes in front: every line is tried; the last match stays.
  EXPECT_EQ(params, (Params{{"0", "name: b"}, {"1", "b"}, {"n", "b"}}));
  ASSERT_EQ(r.params.size(), 1u);
  EXPECT_EQ(r.params[0], params);

  // With a flag group the pattern is compiled as it stands: ^ is the start of the content.
  Params flagged;
  r = GetCmdParamsTask(ctx_, false, content, {"(?i)^name: (\\w+)"}, nullptr, &flagged);
  EXPECT_TRUE(flagged.empty());
  EXPECT_TRUE(r.params.empty());
  r = GetCmdParamsTask(ctx_, false, content, {"(?i)name: (\\w+)"}, nullptr, &flagged);
  EXPECT_EQ(flagged.at("1"), "b");

  // Loop mode: one map per match; patterns have their variables substituted.
  Params given{{"k", "ame"}};
  r = GetCmdParamsTask(ctx_, true, content, {"(?i)n$param{k}: (?P<v>\\w)"}, nullptr, &given);
  ASSERT_EQ(r.params.size(), 2u);
  EXPECT_EQ(r.params[0].at("v"), "a");
  EXPECT_EQ(r.params[1].at("0"), "name: b");
  EXPECT_EQ(given, (Params{{"k", "ame"}}));

  r = GetCmdParamsTask(ctx_, true, content, {"Name", "("}, nullptr, &given);
  EXPECT_EQ(r.params.size(), 1u) << "the maps so far";
  ASSERT_NE(r.err, nullptr);
  EXPECT_EQ(r.err->Error(),
            "Unable to compile parameter extract regex: (: error parsing regexp: missing ): (?m)(");
  r = GetCmdParamsTask(ctx_, false, content, {"a"}, nullptr, nullptr);
  ASSERT_NE(r.err, nullptr);
  EXPECT_EQ(r.err->Error(), "GetCmdParamsTask - paramMap not initialized");
}

TEST_F(CmdSeqTest, ExtractedParametersFeedLaterStepsAndTheAttribution) {
  client_->Script("who", {{"user=ann\nteam=ops"}});
  Command who = Cmd("who");
  who.ParamRegex = {"^user=(?P<user>\\w+)$", "^team=(?P<tolm_attribution>\\w+)$"};
  auto r = Run(Seq("s", {who, Cmd("id $param{user}")}));
  EXPECT_EQ(client_->Lines(), (std::vector<std::string>{"who", "id ann"}));
  EXPECT_EQ(r.attribution, std::vector<std::string>{"ops"});
  EXPECT_EQ(cmdseq_.Params.count("tolm_attribution"), 0u);
  EXPECT_EQ(cmdseq_.Params.at("user"), "ann");
}

// The job-level runner of the loop tests: runs the pass's sequences and keeps their records.
struct PassRecorder {
  std::vector<CmdDataMap> passes;
  std::vector<Params> params;
  JobFunc Func() {
    return [this](const Context& ctx, const JobConfigData& job, CmdSeqContext& pass) {
      params.push_back(pass.Params);
      passes.push_back(GetEachCmdContent(ctx, job, pass, Func()));
      return ErrMsg{};
    };
  }
};

TEST_F(CmdSeqTest, AParameterLoopRunsTheRestOncePerMatch) {
  client_->Script("list", {{"a\nb\nc"}});
  Command list = Cmd("list");
  list.ParamRegex = {"^(?P<item>\\w)$"};
  list.ParamLoop = true;
  PassRecorder rec;
  auto records = RunAll({Seq("loop", {list, Cmd("show $param{item}")})}, rec.Func());
  EXPECT_TRUE(records.empty()) << "the top-level run makes no record";
  EXPECT_EQ(client_->Lines(), (std::vector<std::string>{"list", "show a", "show b", "show c"}));
  ASSERT_EQ(rec.passes.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(rec.passes[i].size(), 1u);
    EXPECT_EQ(rec.passes[i].begin()->second.GetContent(), "ran:show " + std::string(1, 'a' + i));
  }
  // Without a fresh context each pass leaves its values in the run's parameters.
  EXPECT_EQ(cmdseq_.Params.at("item"), "c");

  // No match: the sequence ends after the step with no record and no pass.
  client_->Script("list", {{"!!"}});
  rec = {};
  records = RunAll({Seq("loop", {list, Cmd("show $param{item}")})}, rec.Func());
  EXPECT_TRUE(records.empty());
  EXPECT_TRUE(rec.passes.empty());
}

TEST_F(CmdSeqTest, AFreshContextPerPassStartsFromTheSequencesParameters) {
  client_->Script("list", {{"a\nb"}});
  Command list = Cmd("list");
  list.ParamRegex = {"^(?P<item>\\w)$"};
  list.ParamLoop = true;
  list.ParamLoopNewContext = true;
  cmdseq_.Params["base"] = "1";
  PassRecorder rec;
  (void)RunAll({Seq("loop", {list, Cmd("show")})}, rec.Func());
  ASSERT_EQ(rec.params.size(), 2u);
  EXPECT_EQ(rec.params[1], (Params{{"0", "b"}, {"1", "b"}, {"base", "1"}, {"item", "b"}}));
  EXPECT_EQ(cmdseq_.Params, (Params{{"base", "1"}}));
}

TEST_F(CmdSeqTest, ALoopThatJumpsBackOverItselfIsBounded) {
  client_->Script("list", {{"a"}});
  Command list = Labelled("top", "list");
  list.ParamRegex = {"^(?P<item>\\w)$"};
  list.ParamLoop = true;
  PassRecorder rec;
  auto records =
      RunAll({Seq("loop", {list, With(Cmd("$param{item}"), When("forcetrue", "", "", "top"))})},
             rec.Func());
  EXPECT_TRUE(records.empty());
  EXPECT_EQ(rec.passes.size(), 32u);
  EXPECT_TRUE(log_->Count("parameter loops nested deeper than 32"));
}

TEST_F(CmdSeqTest, EachSequenceGivesOneRecordByResource) {
  client_->Script("empty", {{""}});
  cmdseq_.Params["p"] = "1";
  Command off = Cmd("off");
  CommandSequence disabled = Seq("disabled", {off});
  disabled.Disable = true;
  auto records = RunAll({
      Seq("x-$param{p}", {Cmd("first")}),
      Seq("x-1", {Cmd("second")}),   // the same resource: the later one stays
      Seq("quiet", {Cmd("empty")}),  // an empty success gives no record
      disabled,
      Seq("failed", {With(Cmd("f"), When("forcetrue", "", "fail"))}),  // no record in a monitor
  });
  ASSERT_EQ(records.size(), 1u);
  const auto& [key, rec] = *records.begin();
  EXPECT_EQ(key, cache::cachekey::GetCmdCacheKey("svc", "owner", "x-1"));
  EXPECT_EQ(rec.GetContent(), "ran:second");
  EXPECT_EQ(rec.G().Status, "success");
  EXPECT_EQ(rec.I().CommandLine, "second");
  EXPECT_TRUE(log_->Count("Skipping remaining commands") == 0);
  EXPECT_TRUE(log_->Count("Service error service name:svc owner:owner err:Command status:fail"));
  for (const auto& l : client_->Lines()) EXPECT_NE(l, "off");

  // A wanted name runs that sequence alone.
  client_->calls.clear();
  cmdseq_.Name = "x-1";
  records = RunAll({Seq("x-$param{p}", {Cmd("first")}), Seq("x-1", {Cmd("second")})});
  EXPECT_EQ(client_->Lines(), std::vector<std::string>{"second"});
}

TEST_F(CmdSeqTest, ATestJobRecordsFailuresWithTheErrorAsContent) {
  job_.Type = "testcommand";
  auto records = RunAll(
      {Seq("failed", {With(Cmd("f"), When("forcetrue", "", "fail"))}), Seq("raw", {Cmd("r")})});
  ASSERT_EQ(records.size(), 2u);
  const auto& failed = records.at(cache::cachekey::GetCmdCacheKey("svc", "owner", "failed"));
  EXPECT_EQ(failed.GetContent(), "Command status:fail conditional_row:0");
  EXPECT_EQ(failed.G().Status, "fail");
  EXPECT_TRUE(
      log_->Count("Skipping remaining commands for sequence - service name:svc "
                  "owner:owner resource:failed error:Command status:fail"));
  // Test jobs carry the raw output.
  const auto& raw = records.at(cache::cachekey::GetCmdCacheKey("svc", "owner", "raw"));
  EXPECT_EQ(raw.ChangeData.Raw, "sameascontent");
}

}  // namespace
}  // namespace collector::executor::executorcmd
