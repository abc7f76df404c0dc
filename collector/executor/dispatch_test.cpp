// One run of a job: dispatch by job type and protocol, the completion step with its test-run
// records, and the runs outside the schedule.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include "collector/client/client.h"
#include "collector/client/connclient/testclient_test.h"
#include "collector/client/serviceclient/recording_test.h"
#include "collector/client/tolmclient/status/status.h"
#include "collector/discovery/classifier/classifier.h"
#include "collector/executor/executor.h"
#include "collector/executor/executorfile/runner.h"
#include "collector/localhost/localhost.h"
#include "internal/tolmapi/tolmapi.h"
#include "tools/testsupport/tempdir.h"

namespace collector::executor {
namespace {

namespace tolmapi = internal::tolmapi;
namespace jobtype = mt::configservice::jobtype;
using client::connclient::TestClient;
using std::chrono::seconds;

class RecordingHost : public localhost::LocalHostIF {
 public:
  explicit RecordingHost(std::vector<std::string>& calls) : calls_(calls) {}
  ErrMsg ExecuteLocalRegistry(const Context&, const JobConfigData&) override {
    calls_.push_back("reg");
    return nullptr;
  }

 private:
  std::vector<std::string>& calls_;
};

// The fixture is the engine's command runner, file-job runner and usage accounting.
class DispatchTest : public ::testing::Test,
                     public CommandJobs,
                     public FileJobs,
                     public UsageAccounting {
 protected:
  void SetUp() override {
    client::tolmclient::status::SetConnected(true);
    client::serviceclient::SetClient(submitted_);
    old_host_ = localhost::Set(std::make_shared<RecordingHost>(calls_));
    file_ = [this](const std::string& name, const Context& ctx, const JobConfigData&) {
      seen_ = ctx;
      calls_.push_back(name);
      if (count_ >= 0) tolmapi::GetTestChangeEntryCount(ctx)->Set(count_);
      return ErrMsg();
    };
    Collaborators with;
    with.commands = this;
    with.files = this;
    with.usage = this;
    ex_.emplace(rt_, with);
    for (std::string_view protocol : {mt::device::kProtocolSSH, mt::device::kProtocolTelnet}) {
      client::SetConnector(protocol, [this, protocol](const Context& ctx,
                                                      const std::shared_ptr<DeviceConfig>&,
                                                      const std::shared_ptr<AccessConfig>&,
                                                      const std::vector<int64_t>& ports,
                                                      std::chrono::nanoseconds timeout,
                                                      std::chrono::nanoseconds) {
        calls_.push_back(std::string(protocol) + ":" + std::to_string(ports.at(0)));
        timeouts_.push_back(timeout);
        if (connect_err_) return client::ConnectResult{ctx, 0, connect_err_};
        conn_ = std::make_shared<TestClient>(std::string(protocol));
        made_.push_back(conn_);
        return client::ConnectResult{tolmapi::UpdateConnClient(ctx, conn_), ports.at(0), nullptr};
      });
    }
  }
  ErrMsg ExecuteJobFunc(const Context& ctx, const JobConfigData&, CmdSeqContext& cs) override {
    seen_ = ctx;
    calls_.push_back("cmd");
    cmdseqs_.push_back(&cs);
    params_seen_.push_back(cs.Params.size());
    cs.Params["set"] = "by this run";
    return cmd_err_;
  }
  ErrMsg ExecuteLocalFile(const Context& ctx, const JobConfigData& job) override {
    return file_("localfile", ctx, job);
  }
  ErrMsg ExecuteSSHFile(const Context& ctx, const JobConfigData& job) override {
    return file_("sshfile", ctx, job);
  }
  ErrMsg ExecuteTelnetFile(const Context& ctx, const JobConfigData& job) override {
    return file_("telnetfile", ctx, job);
  }
  void UpdateUsage(const std::string& addr, const std::string&, const std::string&,
                   const std::string&) override {
    calls_.push_back("usage:" + addr);
  }
  void CheckUsage(const Context&, const JobConfigData&) override {}
  void TearDown() override {
    client::tolmclient::status::SetConnected(false);
    client::serviceclient::SetClient(nullptr);
    localhost::Set(old_host_);
    client::SetConnector(mt::device::kProtocolSSH, nullptr);
    client::SetConnector(mt::device::kProtocolTelnet, nullptr);
    discovery::classifier::SetParserRules({});
  }

  // A job of the service "svc" on a device with the given properties; the service has command
  // sequences, files and registry values.
  static JobConfigData Job(std::string_view type,
                           std::map<std::string, std::string> props = {{"sshport", "2222"}}) {
    JobConfigData job;
    job.ID = "job-1";
    job.Type = std::string(type);
    job.Service = std::make_shared<ServiceConfig>();
    job.Service->Name = "svc";
    job.Service->Owner = "owner";
    job.Service->Version = 3;
    job.Service->CommandSeqs.resize(1);
    job.Service->MonitoredFiles.Paths = {"/etc/hosts"};
    job.Service->MonitoredRegs.resize(1);
    job.Device = std::make_shared<DeviceConfig>();
    job.Device->Addr = "10.0.0.5";
    for (auto& [k, v] : props) job.Device->Properties[k] = v;
    job.Access = std::make_shared<AccessConfig>();
    return job;
  }
  void Run(const JobConfigData& job) {
    auto cs = executorcmd::NewCmdSeqContext();
    ex_->ExecuteJob(tolmapi::WithTraceID({}, "trace-run"), job, *cs);
  }
  // The resources and contents of the submitted records, in order.
  std::vector<std::pair<std::string, std::string>> Entries() {
    std::vector<std::pair<std::string, std::string>> out;
    std::lock_guard lock(submitted_->mu);
    for (const auto& call : submitted_->calls) {
      for (const auto& cd : call.changes)
        out.emplace_back(cd->Gateway().Resource, cd->Gateway().Content);
    }
    return out;
  }

  library::clock::FakeClock clock_;
  library::runtime::Runtime rt_{clock_, 2, 16};
  std::optional<Executor> ex_;
  std::shared_ptr<client::serviceclient::RecordingClient> submitted_ =
      std::make_shared<client::serviceclient::RecordingClient>();
  std::shared_ptr<localhost::LocalHostIF> old_host_;
  std::vector<std::string> calls_;
  // What the file jobs do, by name ("localfile", "sshfile", "telnetfile").
  std::function<ErrMsg(const std::string&, const Context&, const JobConfigData&)> file_;
  std::vector<CmdSeqContext*> cmdseqs_;
  std::vector<std::size_t> params_seen_;
  std::vector<std::chrono::nanoseconds> timeouts_;
  std::shared_ptr<TestClient> conn_;
  std::vector<std::shared_ptr<TestClient>> made_;  // every client the connectors made
  Context seen_;
  ErrMsg cmd_err_, connect_err_;
  int64_t count_ = -1;
};

TEST_F(DispatchTest, EachJobTypeAndProtocolRunsItsCollections) {
  struct Case {
    std::string_view type;
    std::map<std::string, std::string> props;
    std::vector<std::string> calls;
    std::vector<std::string> resources;  // what a test job submits
  };
  const std::vector<Case> cases = {
      {jobtype::kMonitor,
       {{"sshport", "2222"}},
       {"ssh:2222", "usage:10.0.0.5", "cmd", "sshfile"},
       {}},
      {jobtype::kTestFile, {{"sshport", "22"}}, {"sshfile"}, {"changeentrytestcompletion"}},
      {jobtype::kTestCommand,
       {{"telnetport", "2323"}},
       {"telnet:2323", "usage:10.0.0.5", "cmd"},
       {"changeentrytestcompletion"}},
      // An agent device with an SSH port runs on the host: commands, files, registry.
      {jobtype::kMonitor,
       {{"isagent", "true"}, {"sshport", "22"}},
       {"usage:10.0.0.5", "cmd", "localfile", "reg"},
       {}},
      {jobtype::kTestReg, {{"isproxy", "true"}}, {"reg"}, {"changeentrytestcompletion"}},
      // A local property that reads false names no host device: the device's SSH port decides,
      // and without one the run is refused.
      {jobtype::kMonitor,
       {{"isagent", "no"}, {"sshport", "2222"}},
       {"ssh:2222", "usage:10.0.0.5", "cmd", "sshfile"},
       {}},
      {jobtype::kTestFile,
       {{"isagent", "false"}, {"isproxy", "0"}},
       {},
       {"error", "changeentrytestcompletion"}},
      {jobtype::kTest, {{"sshport", "22"}}, {}, {"changeentrytestcompletion"}},
      {jobtype::kTestCommand, {}, {}, {"error", "changeentrytestcompletion"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + (c.props.empty() ? "" : c.props.begin()->first));
    calls_.clear();
    submitted_->calls.clear();
    Run(Job(c.type, c.props));
    EXPECT_EQ(calls_, c.calls);
    std::vector<std::string> resources;
    for (auto& [resource, content] : Entries()) resources.push_back(resource);
    EXPECT_EQ(resources, c.resources);
  }
  // No protocol property (the last case): "invalid job type".
  EXPECT_EQ(Entries().at(0).second, kInvalidJobType);
}

TEST_F(DispatchTest, ARunWhileTheLinkIsDownIsSkipped) {
  client::tolmclient::status::SetConnected(false);
  Run(Job(jobtype::kTestCommand));
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(Entries().empty());
}

TEST_F(DispatchTest, AFailedConnectionGivesAnErrorEntryThenTheCompletion) {
  connect_err_ = library::errors::Error("connection refused");
  Run(Job(jobtype::kTestCommand));
  EXPECT_EQ(calls_, std::vector<std::string>{"ssh:2222"});
  ASSERT_EQ(submitted_->calls.size(), 1u);
  const auto& entries = submitted_->calls[0].changes;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]->Gateway().Resource, "error");
  EXPECT_EQ(entries[0]->Gateway().Content.rfind("failed to connect to: 10.0.0.5", 0), 0u)
      << entries[0]->Gateway().Content;
  EXPECT_NE(entries[0]->Gateway().Content.find("connection refused"), std::string::npos);
  EXPECT_EQ(entries[0]->Gateway().Address, "10.0.0.5");
  EXPECT_EQ(entries[1]->Gateway().Resource, "changeentrytestcompletion");
  EXPECT_EQ(entries[1]->Gateway().Content, "0");
  for (const auto& e : entries) {
    EXPECT_EQ(e->Gateway().ServiceName, "svc");
    EXPECT_EQ(e->Gateway().ServiceOwner, "owner");
    EXPECT_EQ(e->Gateway().ServiceVersion, 3);
    EXPECT_EQ(e->Internal().ChangeTraceID, "trace-run");
  }
  EXPECT_EQ(submitted_->calls[0].job_type, "testcommand");
}

TEST_F(DispatchTest, AFailingStepEndsTheRunAndTheCompletionClosesTheClient) {
  cmd_err_ = library::errors::Error("sequence failed");
  Run(Job(jobtype::kMonitor));
  EXPECT_EQ(calls_, (std::vector<std::string>{"ssh:2222", "usage:10.0.0.5", "cmd"}));
  ASSERT_NE(conn_, nullptr);
  EXPECT_EQ(conn_->closes, 1);
  EXPECT_TRUE(Entries().empty());  // a monitor job submits no test records
}

// A service with commands and files: the command runner and the file runner each connect into
// the run's connection cell, and each connection is closed once.
TEST_F(DispatchTest, EveryConnectionOfARunIsClosedOnce) {
  const tools::testsupport::TempDir dir("dispatch-caches");
  {
    cache::Caches caches(dir.str());
    caches.Initialize({});
    executorfile::FileRunnerOptions o;
    o.runtime = &rt_;
    o.clock = &clock_;
    o.caches = &caches;
    executorfile::FileRunner files(std::move(o));
    // The file jobs run the file-job runner itself.
    file_ = [&](const std::string& name, const Context& ctx, const JobConfigData& job) {
      calls_.push_back(name);
      return name == "sshfile" ? files.ExecuteSSHFile(ctx, job) : files.ExecuteTelnetFile(ctx, job);
    };
    for (const auto& [props, calls] :
         std::vector<std::pair<std::map<std::string, std::string>, std::vector<std::string>>>{
             {{{"sshport", "2222"}}, {"ssh:2222", "usage:10.0.0.5", "cmd", "sshfile", "ssh:2222"}},
             {{{"telnetport", "2323"}},
              {"telnet:2323", "usage:10.0.0.5", "cmd", "telnetfile", "telnet:2323"}},
         }) {
      SCOPED_TRACE(calls.front());
      calls_.clear();
      made_.clear();
      Run(Job(jobtype::kMonitor, props));
      EXPECT_EQ(calls_, calls);
      ASSERT_EQ(made_.size(), 2u);
      for (const auto& c : made_) EXPECT_EQ(c->closes, 1);
    }
    rt_.RequestStop();
    rt_.Join();
  }
}

TEST_F(DispatchTest, TheCompletionCountsTheRunsEntries) {
  count_ = 3;
  Run(Job(jobtype::kTestFile));
  ASSERT_EQ(Entries().size(), 1u);
  EXPECT_EQ(Entries()[0].second, "3");
}

TEST_F(DispatchTest, TheRunsContextCarriesProtocolRuleDebugAndDeadline) {
  auto rule = std::make_shared<mt::class_::ParserRuleMatch>();
  rule->ServiceName = "svc";
  rule->ServiceOwner = "someone-else";
  discovery::classifier::SetParserRules({{"r1", rule}});
  auto job = Job(jobtype::kMonitor);
  Run(job);
  EXPECT_EQ(tolmapi::GetProtocol(seen_), "ssh");
  EXPECT_EQ(tolmapi::GetParserRule(seen_), nullptr);  // another owner
  EXPECT_FALSE(tolmapi::GetDeviceLogging(seen_));
  // A service without a time-out gets 120 s, and its record is left as it was.
  ASSERT_TRUE(seen_.Deadline().has_value());
  auto left = seen_.Deadline()->Sub(library::clock::Default().Now());
  EXPECT_GT(left, seconds(110));
  EXPECT_LE(left, seconds(120));
  EXPECT_EQ(timeouts_.back(), seconds(120));
  EXPECT_EQ(job.Service->Timeout, library::clock::Duration::zero());

  // The maker's own services pick a rule by name alone; "debug" in any case switches debug on
  // for that run only.
  job.Service->Owner = std::string(kBuiltInOwner);
  job.Service->Timeout = seconds(30);
  job.Vars.ConfigMap_flat["debug"] = library::encryption::EncryptedString("TRUE");
  Run(job);
  ASSERT_NE(tolmapi::GetParserRule(seen_), nullptr);
  EXPECT_EQ(tolmapi::GetParserRule(seen_)->ServiceOwner, "someone-else");
  EXPECT_TRUE(tolmapi::GetDeviceLogging(seen_));
  EXPECT_EQ(timeouts_.back(), seconds(30));
  job.Vars.ConfigMap_flat.clear();
  Run(job);
  EXPECT_FALSE(tolmapi::GetDeviceLogging(seen_));
}

TEST_F(DispatchTest, RunsOutsideTheScheduleRunEachJobOnceInOrder) {
  auto device = std::make_shared<DeviceConfig>();
  device->DeviceID = "dev-9";
  device->Addr = "10.0.0.9";
  device->Properties["sshport"] = "22";
  ex_->ExecuteJobsForDevice({}, *device);  // nothing registered
  EXPECT_TRUE(calls_.empty());

  std::vector<ServiceConfig> services(2);
  services[0].Name = "first";
  services[0].CommandSeqs.resize(1);
  services[1].Name = "second";
  services[1].CommandSeqs.resize(1);
  auto access = std::make_shared<AccessConfig>();
  ex_->ExecuteSDsForDevice({}, "exec-1", device, access, {}, services);
  EXPECT_EQ(calls_, (std::vector<std::string>{"ssh:22", "usage:10.0.0.9", "cmd", "ssh:22",
                                              "usage:10.0.0.9", "cmd"}));
  // Each run had a fresh command-sequence context.
  EXPECT_EQ(params_seen_, (std::vector<std::size_t>{0, 0}));
  EXPECT_EQ(ex_->CountRepeatJobs(), 0u);
  EXPECT_EQ(tolmapi::GetJob(seen_)->RequestID, "exec-1");
  EXPECT_EQ(tolmapi::GetJob(seen_)->Service->Name, "second");

  // The registered jobs of the device run once each, at once, on the caller's task.
  auto job = Job(jobtype::kMonitor);
  job.ID = "";
  job.MonitorID = "registered";
  job.Device = device;
  job.Interval = std::chrono::hours(1);
  ASSERT_TRUE(ex_->ExecuteRepeatJob({}, job));
  calls_.clear();
  ex_->ExecuteJobsForDevice({}, *device);
  EXPECT_EQ(calls_, (std::vector<std::string>{"ssh:22", "usage:10.0.0.9", "cmd", "sshfile"}));
}

}  // namespace
}  // namespace collector::executor
