// Automations on this host through the local client, in virtual time: the records of a device
// run and their order, the 10 s minimum, the execution table, the command run's labels,
// built-ins, lookup table and statuses, and masking.
#include "collector/executor/executorautomation/executorautomation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "collector/client/connclient/connclient.h"
#include "collector/client/serviceclient/recording_test.h"
#include "collector/config/encrypt/encrypt.h"
#include "collector/log/capture_test.h"
#include "internal/tolmapi/tolmapi.h"
#include "library/format/format.h"
#include "tools/testsupport/wait.h"

namespace collector::executor::executorautomation {
namespace {

namespace api = internal::tolmapi;
namespace encrypt = collector::config::encrypt;
namespace serviceclient = collector::client::serviceclient;
using library::clock::Time;
using namespace std::chrono_literals;

const std::string kKey = "0123456789abcdef0123456789abcdef";

// One submission, with the virtual time it was made at.
struct Rec {
  bool run = false;  // an AutomationData; else an AutomationCmdData
  AutomationData ad;
  AutomationCmdData cmd;
  Time at;
};

// Records the automation submissions in order; fail_cmd_at > 0 fails that command record
// (counted from 1).
class Recorder : public serviceclient::RecordingClient {
 public:
  explicit Recorder(library::clock::Clock& clk) : clk_(clk) {}
  ErrMsg SubmitAutomation(const Context&, const std::shared_ptr<AutomationData>& data) override {
    std::lock_guard lock(mu);
    recs.push_back({true, *data, {}, clk_.Now()});
    cv.notify_all();
    return nullptr;
  }
  ErrMsg SubmitAutomationCmd(const Context&,
                             const std::shared_ptr<AutomationCmdData>& data) override {
    std::lock_guard lock(mu);
    if (++cmds == fail_cmd_at) return library::errors::Error("collector away");
    recs.push_back({false, {}, *data, clk_.Now()});
    cv.notify_all();
    return nullptr;
  }
  // Waits (real time, bounded) until pred holds over the records.
  bool Wait(const std::function<bool(const std::vector<Rec>&)>& pred,
            std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return pred(recs); });
  }
  std::vector<Rec> Records() {
    std::lock_guard lock(mu);
    return recs;
  }
  std::vector<Rec> recs;
  int cmds = 0;
  int fail_cmd_at = 0;

 private:
  library::clock::Clock& clk_;
};

std::size_t Finals(const std::vector<Rec>& recs) {
  std::size_t n = 0;
  for (const auto& r : recs) {
    if (r.run && r.ad.AutomationGatewayData.ProgressStatus.IsCompleted()) ++n;
  }
  return n;
}

AutomationDevice LocalDevice(const std::string& addr) {
  AutomationDevice d;
  d.Device.Addr = addr;
  d.Device.DeviceProtocol = "agent";
  d.Device.ConnType = "local";
  d.Access.Name = "local-cred";
  d.Access.CredentialType = mt::access::CredentialTypeLocal;
  return d;
}

Command Cmd(std::string line) {
  Command c;
  c.CommandLine = std::move(line);
  return c;
}

// The collaborators a test hands the engine: each call goes to the test's function.
struct Fakes final : StatusReports, DeviceChecks {
  ErrMsg SubmitAutomationStatus(const Context& ctx, const AutomationStatusRequest& s) override {
    return status(ctx, s);
  }
  void ExecuteJobsForDevice(const Context& ctx, const DeviceConfig& d) override { jobs(ctx, d); }
  void ExecuteSDsForDevice(const Context&, const std::string&, std::shared_ptr<DeviceConfig>,
                           std::shared_ptr<AccessConfig>, const MonitorConfigVars&,
                           const std::vector<ServiceConfig>&) override {
    services();
  }
  std::function<ErrMsg(const Context&, const AutomationStatusRequest&)> status;
  std::function<void(const Context&, const DeviceConfig&)> jobs;
  std::function<void()> services;
};

class AutomationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)library::runtime::Default();  // bound to the real clock before the fake is installed
    encrypt::Reset();
    encrypt::SetAPIKey(kKey);
    library::clock::SetDefault(&clk_);
    serviceclient::SetClient(rec_);
    Build({});
  }
  // The engine under test, on collaborators c (a test with collaborators of its own builds it
  // again).
  void Build(Collaborators c) { engine_.emplace(rt_, c); }
  void TearDown() override {
    rt_.RequestStop();
    rt_.Join();
    serviceclient::SetClient(nullptr);
    library::clock::SetDefault(nullptr);
    encrypt::Reset();
  }
  // Moves virtual time on in steps until pred holds (bounded in real time).
  bool Drive(const std::function<bool(const std::vector<Rec>&)>& pred,
             library::clock::Duration step = 1s) {
    for (int i = 0; i < 4000; ++i) {
      if (rec_->Wait(pred, 5ms)) return true;
      clk_.Advance(step);
    }
    return false;
  }
  MsgExecuteAutomation Msg(const std::string& id, std::vector<Command> commands, int devices = 1) {
    MsgExecuteAutomation m;
    m.ExecuteRequest.ExecuteID = id;
    m.ExecuteRequest.ExecuteNum = id + "-1";
    m.ExecuteRequest.Timeout = 1h;
    m.ExecuteRequest.Username = "alice";
    m.AutomationConfig.Name = "restart";
    m.AutomationConfig.Owner = "ops";
    m.AutomationConfig.CommandSeqs = std::move(commands);
    for (int i = 0; i < devices; ++i) {
      m.AutomationDevices.push_back(LocalDevice("127.0.0." + std::to_string(i + 1)));
    }
    return m;
  }

  std::shared_ptr<collector::log::CaptureWriter> log_ = collector::log::CaptureAllLevels();
  library::clock::FakeClock clk_;
  library::runtime::Runtime rt_{clk_};
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>(clk_);
  Fakes fakes_;
  std::optional<Automation> engine_;
};

TEST_F(AutomationTest, EachDeviceReportsItsRunInOrder) {
  std::vector<std::string> checks;  // guarded by the recorder's lock
  std::atomic<int> jobs{0};
  fakes_.jobs = [&](const Context&, const DeviceConfig& d) {
    ++jobs;
    std::lock_guard lock(rec_->mu);
    int reported = 0;  // records of this device so far
    for (const auto& r : rec_->recs)
      reported += r.run && r.ad.AutomationGatewayData.Address == d.Addr;
    checks.push_back(d.Addr + "@" + std::to_string(reported));
  };
  fakes_.services = [] { ADD_FAILURE() << "no service configurations given"; };
  Build({.checks = &fakes_});
  engine_->Initialize({});
  auto msg = Msg("exec-1", {Cmd("echo one"), Cmd("echo two; exit 3")}, 3);
  msg.ExecuteRequest.PreCheck = true;
  msg.ExecuteRequest.TagEntry.Tag = {"t1"};
  msg.AutomationDevices[0].Device.Tag = {"rack9"};
  engine_->ExecuteAutomation(api::WithTraceID({}, "push"), msg);

  // Every device reaches "automation completed" in virtual time 0; the final records wait for
  // the 10 s minimum.
  auto completed = [](const std::vector<Rec>& recs) {
    int n = 0;
    for (const auto& r : recs) n += !r.run && r.cmd.Content_raw == kAutomationCompleted;
    return n == 3;
  };
  ASSERT_TRUE(rec_->Wait(completed)) << log_->Text();
  const Time t0 = clk_.Now();
  // Each run waits: its deadline's timer and its sleep.
  ASSERT_TRUE(clk_.BlockUntilWaiters(6, 10s)) << clk_.Waiters();
  EXPECT_EQ(Finals(rec_->Records()), 0u);
  // The 10 s at once: time stands still while the runs write their final records.
  clk_.Advance(10s);
  ASSERT_TRUE(rec_->Wait([](const std::vector<Rec>& r) { return Finals(r) == 3; }));
  EXPECT_EQ(jobs.load(), 3);

  std::map<std::string, std::vector<Rec>> by_entry;  // entry id -> its records in order
  for (const auto& r : rec_->Records()) {
    by_entry[r.run ? r.ad.AutomationGatewayData.EntryID : r.cmd.AutomationEntryID].push_back(r);
  }
  ASSERT_EQ(by_entry.size(), 3u);
  std::set<std::string> addrs;
  for (const auto& [entry, recs] : by_entry) {
    ASSERT_EQ(recs.size(), 6u) << entry;
    const auto& first = recs.front().ad.AutomationGatewayData;
    addrs.insert(first.Address);
    EXPECT_TRUE(recs.front().run);
    EXPECT_EQ(first.Status, "pending");
    EXPECT_EQ(first.ProgressStatus, "inprogress");
    EXPECT_EQ(first.Attribution, std::vector<std::string>{"alice"});
    EXPECT_EQ(first.AutomationName, "restart");
    EXPECT_EQ(recs.front().ad.AutomationInternalData.AccessName, "local-cred");
    EXPECT_EQ(recs.front().ad.AutomationInternalData.ConnType, "local");
    EXPECT_EQ(recs.front().ad.AutomationInternalData.AutomationTraceID, "exec-1/exec-1-1");
    // The request's tags, the run's automation tag, then the device's.
    std::vector<std::string> tags = {"t1", "exec-1-1"};
    if (first.Address == "127.0.0.1") tags.push_back("rack9");
    EXPECT_EQ(first.ExecuteRequest.TagEntry.Tag, tags);
    EXPECT_EQ(first.ExecuteRequest.TagEntry.TagDetail_flat.at("exec-1-1").TagType, "automation");

    const std::vector<std::pair<std::string, std::string>> cmds = {
        {"internal command", "automation started"},
        {"echo one", "one"},
        {"echo two; exit 3", "two"},
        {"internal command", "automation completed"}};
    for (size_t i = 0; i < cmds.size(); ++i) {
      const auto& c = recs[i + 1].cmd;
      EXPECT_FALSE(recs[i + 1].run);
      EXPECT_EQ(c.AutomationTraceID, "exec-1/exec-1-1");
      EXPECT_EQ(c.Content_raw, cmds[i].second) << i;
      EXPECT_NE(c.CommandLine.find(cmds[i].first), std::string::npos) << c.CommandLine;
      EXPECT_EQ(c.Status, "success");
    }
    EXPECT_EQ(recs[3].cmd.ExitCode, 3);

    const auto& last = recs.back();
    EXPECT_TRUE(last.run);
    EXPECT_EQ(last.ad.AutomationGatewayData.EntryID, entry);
    EXPECT_EQ(last.ad.AutomationGatewayData.ProgressStatus, "completed");
    EXPECT_EQ(last.ad.AutomationGatewayData.Status, "success");
    // The last of the equal worst entries gives the condition value: none was set.
    EXPECT_EQ(last.ad.AutomationGatewayData.StatusCondValue, "");
    EXPECT_EQ(last.ad.AutomationGatewayData.ExecuteHistory_flat,
              std::set<std::string>{"restart#ops"});
    // No earlier than 10 s after the first record, and no later once the commands are done.
    EXPECT_EQ(last.at.Sub(recs.front().at), 10s);
    EXPECT_EQ(last.at.Sub(t0), 10s);
  }
  EXPECT_EQ(addrs, (std::set<std::string>{"127.0.0.1", "127.0.0.2", "127.0.0.3"}));
  // The jobs of each device ran before its first record.
  std::lock_guard lock(rec_->mu);
  EXPECT_EQ(checks.size(), 3u);
  for (const auto& c : checks) EXPECT_EQ(c.substr(c.find('@')), "@0") << c;
}

TEST_F(AutomationTest, ALongRunReportsRightAfterItsLastCommand) {
  engine_->Initialize({});
  engine_->ExecuteAutomation({}, Msg("long", {Cmd("tolm: sleep 30")}));
  // Time moves only once the run waits: its deadline's timer and its sleep.
  ASSERT_TRUE(clk_.BlockUntilWaiters(2, 10s)) << clk_.Waiters();
  // The sleep's 30 s at once: time stands still while the run writes its last records.
  clk_.Advance(30s);
  ASSERT_TRUE(rec_->Wait([](const std::vector<Rec>& r) { return Finals(r) == 1; }));
  const auto recs = rec_->Records();
  ASSERT_EQ(recs.size(), 5u);
  EXPECT_EQ(recs.back().at.Sub(recs.front().at), 30s);
  EXPECT_EQ(recs[3].at, recs.back().at);  // "automation completed" and the final record
}

// The executor is an item woken by the queue: a request queued before it starts runs once it
// does, and it holds no task of its own (the device's run is one, and ends).
TEST_F(AutomationTest, ARequestQueuedBeforeTheExecutorStartsRunsOnceItDoes) {
  engine_->ExecuteAutomation({}, Msg("early", {Cmd("echo one")}));
  EXPECT_EQ(engine_->Queued(), 1u);
  engine_->Initialize({});
  ASSERT_TRUE(Drive([](const std::vector<Rec>& r) { return Finals(r) == 1; })) << log_->Text();
  EXPECT_EQ(engine_->Queued(), 0u);
  EXPECT_TRUE(tools::testsupport::PollUntil([&] { return rt_.Running() == 0; }));
}

TEST_F(AutomationTest, ARepeatWithinItsTimeOutIsSkippedAndRunsAgainOnceExpired) {
  // Without the executor the accepted requests stay on the queue.
  auto msg = Msg("dup", {});
  engine_->ExecuteAutomation({}, msg);
  EXPECT_EQ(engine_->Queued(), 1u);
  clk_.Advance(1min);
  engine_->ExecuteAutomation({}, msg);
  EXPECT_EQ(engine_->Queued(), 1u);
  EXPECT_EQ(log_->Count("Skipping. Automation have already been submitted - ExecuteID:dup "
                        "ExecuteNum:dup-1"),
            1);
  clk_.Advance(2h);
  engine_->ExecuteAutomation({}, msg);
  EXPECT_EQ(engine_->Queued(), 2u);
  EXPECT_EQ(log_->Count("Re-executing automation - ExecuteID:dup ExecuteNum:dup-1"), 1);

  // Copies of one request arriving at once are let through once.
  auto same = Msg("burst", {});
  std::vector<std::jthread> senders;
  for (int i = 0; i < 8; ++i) senders.emplace_back([&] { engine_->ExecuteAutomation({}, same); });
  senders.clear();
  EXPECT_EQ(engine_->Queued(), 3u);
  EXPECT_EQ(log_->Count("ExecuteID:burst ExecuteNum:burst-1"), 7);
}

TEST_F(AutomationTest, AFailedInProgressReportDropsTheRequest) {
  fakes_.status = [](const Context&, const AutomationStatusRequest& s) {
    EXPECT_EQ(s.Status, "inprogress");
    return library::errors::Error("status service down");
  };
  Build({.status = &fakes_});
  engine_->ExecuteAutomation({}, Msg("x", {}, 2));
  EXPECT_EQ(engine_->Queued(), 0u);
  EXPECT_EQ(log_->Count("SubmitAutomationStatus err:status service down"), 1);
}

TEST_F(AutomationTest, AFailedCommandRecordEndsTheRunIncomplete) {
  rec_->fail_cmd_at = 2;  // the first command's record
  engine_->Initialize({});
  engine_->ExecuteAutomation({}, Msg("fails", {Cmd("echo a"), Cmd("echo b")}));
  ASSERT_TRUE(Drive([](const std::vector<Rec>& r) { return Finals(r) == 1; }));
  const auto recs = rec_->Records();
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[1].cmd.Content_raw, "automation started");
  EXPECT_EQ(recs[2].cmd.Status, "error");
  EXPECT_EQ(recs[2].cmd.CommandLine, "internal command");
  EXPECT_EQ(recs[2].cmd.Content_raw.rfind(
                "automation error: Failed to automation ExecuteCommands - ExecuteID:fails", 0),
            0u)
      << recs[2].cmd.Content_raw;
  EXPECT_EQ(recs[3].ad.AutomationGatewayData.ProgressStatus, "incomplete");
  EXPECT_EQ(recs[3].ad.AutomationGatewayData.Status, "error");
}

TEST_F(AutomationTest, NoSecretLeavesInAnyRecord) {
  const std::string param = "s3cr3t-param";
  const std::string password = "pw-Secret1";
  auto msg = Msg("secret", {Cmd("echo $param{token}"), Cmd("echo " + password),
                            Cmd("tolm: echo $param{token} ok"), Cmd("tolm: sleep $param{token}")});
  const auto encrypted = library::encryption::NewEncryptedString(kKey, param);
  msg.ExecuteRequest.JobParams_flat["token"] = encrypted;
  msg.AutomationDevices[0].Access.Password =
      library::encryption::NewEncryptedString(kKey, password);
  engine_->Initialize({});
  engine_->ExecuteAutomation({}, msg);
  ASSERT_TRUE(Drive([](const std::vector<Rec>& r) { return Finals(r) == 1; }));
  const auto recs = rec_->Records();
  ASSERT_EQ(recs.size(), 8u);
  for (const auto& r : recs) {
    const std::string text =
        r.run ? library::format::Sprintf("%+v", r.ad) : library::format::Sprintf("%+v", r.cmd);
    EXPECT_EQ(text.find(param), std::string::npos) << text;
    EXPECT_EQ(text.find(password), std::string::npos) << text;
  }
  EXPECT_EQ(recs[2].cmd.Content_raw, "********");
  EXPECT_EQ(recs[3].cmd.Content_raw, "********");
  EXPECT_EQ(recs[4].cmd.Content_raw, "******** ok");
  EXPECT_NE(recs[5].cmd.Content_raw.find("parsing \"********\""), std::string::npos)
      << recs[5].cmd.Content_raw;
  // The parameter goes back in the form it came in.
  auto params = recs.back().ad.AutomationGatewayData.ResultParams_raw.ToMapStr();
  ASSERT_EQ(params.err, nullptr);
  EXPECT_EQ(params.map.at("token"), encrypted.String());
  EXPECT_EQ(params.map.at("tolm_prevcontent"), "******** ok");
  EXPECT_EQ(log_->Text().find(param), std::string::npos);
}

// ---- the command run on its own ----

class CommandsTest : public AutomationTest {
 protected:
  struct Run {
    ExecuteCommandsResult result;
    AutomationData record;
    std::vector<Rec> recs;
  };
  // Runs the commands on a local device; virtual time moves on while they run.
  Run RunCommands(std::vector<Command> commands, ExecuteRequest req = {},
                  AutomationDevice device = LocalDevice("127.0.0.1"),
                  library::clock::Duration deadline = 1h) {
    if (req.Timeout == library::clock::Duration::zero()) req.Timeout = 1h;
    req.ExecuteID = "c";
    AutomationConfig config;
    config.Name = "n";
    config.Owner = "o";
    config.CommandSeqs = std::move(commands);
    auto dev = std::make_shared<DeviceConfig>(device.Device);
    Context ctx = api::WithDeviceConfig(Context{}, dev);
    ctx = api::WithConnClient(ctx, api::NewCell<api::ConnClientSlot>());
    ctx = api::WithAccess(ctx, std::make_shared<AccessConfig>(device.Access));
    auto [c, cancel] = api::WithTimeout(ctx, deadline);
    Run run;
    run.record.AutomationGatewayData.EntryID = "entry";
    std::atomic<bool> done{false};
    std::jthread t([&] {
      run.result = ExecuteCommands(c, req, config, dev, device.Vars, {}, run.record);
      done = true;
    });
    for (int i = 0; i < 4000 && !done; ++i) {
      std::this_thread::sleep_for(2ms);
      clk_.Advance(1s);
    }
    t.join();
    cancel();
    if (auto client = api::GetConnClient(c)) (void)client->Close(c, false);
    run.recs = rec_->Records();
    return run;
  }
  static std::vector<std::string> Contents(const Run& r) {
    std::vector<std::string> out;
    for (const auto& x : r.recs) out.push_back(x.cmd.Content_raw);
    return out;
  }
};

Command WithGoto(Command c, std::string label, std::string status = "") {
  mt::conditional::Conditional cond;
  cond.Comparison.MatchType = "regex";
  cond.Comparison.Value = ".*";
  cond.StatusValue = std::move(status);
  cond.GotoLabel = std::move(label);
  c.Conditionals.push_back(cond);
  return c;
}

TEST_F(CommandsTest, BackwardJumpsAreCountedAgainstTheLabelsLimit) {
  Command a = Cmd("tolm: echo A$param{top}");
  a.Label = " Top ";
  a.LabelMax = 3;
  Command b = Cmd("tolm: echo B");
  b.Disable = true;
  auto run = RunCommands({a, b, WithGoto(Cmd("tolm: echo C"), "TOP")});
  EXPECT_EQ(Contents(run), (std::vector<std::string>{"A0", "C", "A1", "C", "A2", "C"}));
  EXPECT_EQ(run.result.err, nullptr);
  EXPECT_EQ(run.result.statuses.size(), 6u);

  // A forward jump over a labelled command with a limit of 1 is always taken.
  rec_->recs.clear();
  Command skipped = Cmd("tolm: echo skipped");
  Command end = Cmd("tolm: echo end");
  end.Label = "end";
  end.LabelMax = 1;
  run = RunCommands({WithGoto(Cmd("tolm: echo go"), "end"), skipped, end});
  EXPECT_EQ(Contents(run), (std::vector<std::string>{"go", "end"}));
}

TEST_F(CommandsTest, AnEndlessBackwardJumpEndsAtTheRunsDeadline) {
  Command loop = WithGoto(Cmd("tolm: echo again"), "top");
  loop.Label = "top";  // no limit
  auto run = RunCommands({loop}, {}, LocalDevice("127.0.0.1"), 5s);
  ASSERT_FALSE(run.recs.empty());
  const auto& last = run.recs.back().cmd;
  EXPECT_EQ(last.Status, "timeout");
  EXPECT_NE(last.Content_raw.find("Automation timedout at pos:0"), std::string::npos)
      << last.Content_raw;
  EXPECT_EQ(run.result.err, nullptr);
}

TEST_F(CommandsTest, BuiltIns) {
  struct Case {
    std::string name;
    Command cmd;
    library::clock::Duration req_timeout;
    std::string content;  // of the last record
    std::string status;
    library::clock::Duration slept;
  };
  Command sleep_cmd = Cmd("tolm: sleep 30");
  Command ignore = sleep_cmd;
  ignore.TimeoutType = "ignore";
  Command own_timeout = Cmd("tolm: sleep 30");
  own_timeout.TimeoutType = "limit";
  own_timeout.Timeout = 5s;
  const std::vector<Case> cases = {
      {"prefix in capitals", Cmd("  TOLM: echo \"a  b\" $param{p}"), 0s, "a  b v", "success", 0s},
      {"name in capitals", Cmd("tolm: ECHO hi"), 0s,
       "Error automation ExecuteCommand: Error ExecuteTOLMCommand: Invalid TOLM command - "
       "cmd:ECHO",
       "error", 0s},
      {"sleep past the time-out", sleep_cmd, 10s, "Error ExecuteCommand timedout", "timeout", 10s},
      {"sleep past an ignored time-out", ignore, 10s, "", "success", 10s},
      {"sleep past the command's own time-out", own_timeout, 1h, "Error ExecuteCommand timedout",
       "timeout", 5s},
      {"sleep without argument", Cmd("tolm: sleep"), 0s,
       "Error automation ExecuteCommand: Error ExecuteTOLMCommand: missing sleep argument", "error",
       0s},
      {"unterminated quote", Cmd("tolm: echo 'x"), 0s,
       "Error automation ExecuteCommand: Error ExecuteTOLMCommand: Error parsing tolm command "
       "line:echo 'x: unterminated quoted text",
       "error", 0s},
      {"nothing after the prefix", Cmd("tolm: $param{none}"), 0s, "", "success", 0s},
  };
  for (const auto& c : cases) {
    rec_->recs.clear();
    ExecuteRequest req;
    req.Timeout = c.req_timeout;
    req.JobParams_flat["p"] = library::encryption::EncryptedString("v");
    const Time before = clk_.Now();
    auto run = RunCommands({c.cmd}, req);
    ASSERT_EQ(run.recs.size(), 1u) << c.name;
    const auto& r = run.recs.back();
    EXPECT_EQ(r.cmd.Content_raw, c.content) << c.name;
    EXPECT_EQ(r.cmd.Status, c.status) << c.name;
    if (c.slept > 0s) {
      EXPECT_EQ(r.at.Sub(before) >= c.slept, true) << c.name;
    }
    EXPECT_EQ(r.cmd.CommandLine, c.cmd.CommandLine) << c.name;
  }
}

TEST_F(CommandsTest, TheLookupTableMergesTheEntryOfTheDevicesKey) {
  ExecuteRequest req;
  req.LookupParams_flat["127.0.0.1"] = {{"site", "north"}};
  req.LookupParams_flat["10.0.0.9"] = {{"site", "south"}};
  Command extract = Cmd("tolm: echo key=10.0.0.9");
  extract.ParamRegex = {R"(key=(?P<tolm_lookupkey>\S+))"};
  auto run =
      RunCommands({Cmd("tolm: echo $param{site}"), extract, Cmd("tolm: echo $param{site}")}, req);
  EXPECT_EQ(Contents(run), (std::vector<std::string>{"north", "key=10.0.0.9", "south"}));
}

TEST_F(CommandsTest, StatusesConditionalsAndTheFinalResult) {
  auto status = [](std::string line, std::string value, std::string status) {
    Command c = Cmd(std::move(line));
    mt::conditional::Conditional cond;
    cond.Comparison.MatchType = "regex";
    cond.Comparison.Value = std::move(value);
    cond.StatusValue = std::move(status);
    c.Conditionals.push_back(cond);
    return c;
  };
  auto run = RunCommands({Cmd("echo fine"), status("echo slow", "slow", "warn"),
                          status("echo skip-me", "skip", "ignore"), Cmd("echo ok")});
  std::vector<std::string> statuses;
  for (const auto& r : run.recs) statuses.push_back(r.cmd.Status);
  EXPECT_EQ(statuses, (std::vector<std::string>{"success", "warn", "ignore", "success"}));
  auto worst = GetResultStatus({}, run.result.statuses);
  EXPECT_EQ(worst.status, "warn");
  EXPECT_EQ(worst.condValue, "slow");

  // A "fail" status ends the run after its record.
  rec_->recs.clear();
  run = RunCommands({status("echo bad", "bad", "fail"), Cmd("echo never")});
  EXPECT_EQ(Contents(run), std::vector<std::string>{"bad"});

  const std::vector<std::pair<std::vector<CommandResultStatus>, ResultStatusValue>> table = {
      {{}, {"", "success"}},
      {{{"ignore", "x"}, {"ignore", "y"}}, {"success", "success"}},
      {{{"success", "a"}, {"warn", "b"}, {"success", "c"}}, {"warn", "b"}},
      {{{"timeout", "a"}, {"error", "b"}, {"fail", "c"}}, {"error", "b"}},
      {{{"warn", "a"}, {"warn", "b"}}, {"warn", "b"}},
  };
  for (const auto& [in, want] : table) {
    auto got = GetResultStatus({}, in);
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.condValue, want.condValue);
  }
}

TEST(SplitWordsTest, ShellRules) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"echo a  b", {"echo", "a", "b"}},
      {R"(echo "a b" 'c d' e\ f)", {"echo", "a b", "c d", "e f"}},
      {R"(echo "q\"x" '\n' "$HOME")", {"echo", "q\"x", "\\n", "$HOME"}},
      {"echo ''", {"echo", ""}},
      {"  ", {}},
  };
  for (const auto& [in, want] : cases) {
    auto got = SplitWords(in);
    EXPECT_EQ(got.err, nullptr) << in;
    EXPECT_EQ(got.words, want) << in;
  }
  EXPECT_NE(SplitWords("echo \"x").err, nullptr);
  EXPECT_NE(SplitWords("echo x\\").err, nullptr);
}

}  // namespace
}  // namespace collector::executor::executorautomation
