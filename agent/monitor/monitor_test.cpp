// The monitor's gate, loop and count debounce with the collector and caches replaced by the
// test's own, on a fake clock.
#include "agent/monitor/monitor.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "collector/log/capture_test.h"
#include "internal/tolmapi/tolmapi.h"
#include "tools/testsupport/wait.h"

namespace agent::monitor {
namespace {

using namespace std::chrono_literals;
using collector::executor::JobConfigData;
using collector::executor::RepeatJobRecord;
using library::clock::Duration;
using library::clock::Time;

class NoStore : public collector::executor::JobStore {
 public:
  void SaveJob(const Context&, const RepeatJobRecord&) override {}
  void DeleteJob(const Context&, const std::string&) override {}
  void DeleteDNS(const Context&, const collector::cache::cachekey::SDBucketCacheKey&) override {}
};

struct Fetch {
  bool reset;
  std::vector<std::string> jobs;
};

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override { log_ = collector::log::CaptureAllLevels(); }
  void TearDown() override {
    Release();
    rt_.RequestStop();
    rt_.Join();
  }

  Ops TestOps() {
    Ops o;
    o.GetMonitorConfig = [this](const Context&, const Time&, const std::vector<MonitorJob>& jobs) {
      std::unique_lock lock(mu_);
      Fetch f{!jobs.empty() || reset_marker_, {}};
      for (const auto& j : jobs) f.jobs.push_back(j.MonitorID);
      fetches_.push_back(f);
      cv_.notify_all();
      cv_.wait(lock, [this] { return !hold_; });
      return reply_;
    };
    o.UpdateCounts = [this](const Context&, int64_t jobs, int64_t,
                            const std::map<std::string, int64_t>& per_device) -> ErrMsg {
      std::lock_guard lock(mu_);
      counts_.push_back({clock_.Now(), jobs, per_device});
      cv_.notify_all();
      return nullptr;
    };
    o.MonitorsLastChecked = [] { return Time(); };
    o.SetMonitorsLastChecked = [](Time) {};
    o.LoadJobs = [](const Context&) { return collector::cache::JobCacheResult{}; };
    o.DeleteCachedJob = [](const Context&, const std::string&) {};
    o.LoadValidations = [](const Context&) { return std::vector<MsgDeviceValidation>{}; };
    o.InitSpread = [](const std::vector<MsgDeviceValidation>&) {};
    return o;
  }
  Monitor& Make() {
    monitor_ = std::make_unique<Monitor>(rt_, exec_, tables_, state_, TestOps());
    return *monitor_;
  }
  bool WaitFetches(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return fetches_.size() >= n; });
  }
  bool WaitCounts(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return counts_.size() >= n; });
  }
  // The count item's runs, each of which logs the jobs it counted, reported or not.
  bool WaitCountRuns(int n) { return log_->WaitCount("after update - jobs:", n, 10s); }
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  std::vector<Fetch> Fetches() {
    std::lock_guard lock(mu_);
    return fetches_;
  }
  // Registers a job straight in the engine.
  void Register(const std::string& id) {
    auto rec = std::make_shared<RepeatJobRecord>();
    rec->Job.MonitorID = id;
    rec->Job.Type = std::string("monitor");
    rec->Job.Interval = 1h;
    rec->Job.Service = std::make_shared<collector::executor::ServiceConfig>();
    rec->Job.Device = std::make_shared<collector::executor::DeviceConfig>();
    rec->Job.Device->DeviceID = "dev-1";
    exec_.RepeatJob(ctx_, rec, {});
  }

  struct Count {
    Time at;
    int64_t jobs;
    std::map<std::string, int64_t> per_device;
  };

  std::shared_ptr<collector::log::CaptureWriter> log_;
  library::clock::FakeClock clock_;
  library::runtime::Runtime rt_{clock_, 4, 64};
  collector::executor::Executor exec_{rt_, {}, std::make_shared<NoStore>()};
  collector::executor::ConfigTables tables_;
  collector::monitor::requeststate::RequestState state_;
  Context ctx_ = internal::tolmapi::WithTraceID({}, "monitor-test");
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = true;
  bool reset_marker_ = false;
  agent::client::collectorclient::MonitorConfigResult reply_;
  std::vector<Fetch> fetches_;
  std::vector<Count> counts_;
  std::unique_ptr<Monitor> monitor_;
};

MsgGetMonitorConfig Request(bool reset = false, bool force = false) {
  MsgGetMonitorConfig m;
  m.RequestOptions.Reset = reset;
  if (force) {
    m.DeviceOptions.push_back({});
    m.DeviceOptions.back().Addr = "10.0.0.1";
    m.DeviceOptions.back().Force = true;
  }
  return m;
}

TEST_F(MonitorTest, RequestsWhileAFetchIsInFlightFoldIntoOneResetFollowOn) {
  Register("job-a");
  Register("job-b");
  // The fetches fail: nothing of them is applied and the jobs run on.
  reply_.err = library::errors::Error("collector away");
  auto& m = Make();
  m.StartLoop(ctx_);
  m.RequestMonitorConfig(ctx_, Request());
  ASSERT_TRUE(WaitFetches(1));
  m.RequestMonitorConfig(ctx_, Request());
  m.RequestMonitorConfig(ctx_, Request(true));
  m.RequestMonitorConfig(ctx_, Request());
  Release();
  ASSERT_TRUE(WaitFetches(2));
  const std::string failed = "unable to get monitoring configuration: collector away";
  EXPECT_TRUE(log_->WaitCount(failed, 2, 10s));
  // The follow-on runs with the gate open, and nothing more was asked for.
  EXPECT_FALSE(state_.GetHasInitRequest());
  auto f = Fetches();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_TRUE(f[0].jobs.empty());
  // The follow-on is a reset: it lists every registered job.
  EXPECT_EQ(f[1].jobs, (std::vector<std::string>{"job-a", "job-b"}));
  EXPECT_EQ(log_->Count(failed), 2);
  EXPECT_EQ(exec_.CountRepeatJobs(), 2u);
}

TEST_F(MonitorTest, AForcedDeviceOptionMakesAResetRequestAndStaysPending) {
  Register("job-a");
  auto& m = Make();
  m.StartLoop(ctx_);
  Release();
  m.RequestMonitorConfig(ctx_, Request(false, true));
  ASSERT_TRUE(WaitFetches(1));
  EXPECT_EQ(Fetches()[0].jobs, std::vector<std::string>{"job-a"});
  EXPECT_TRUE(state_.GetDeviceMonitorOptions("10.0.0.1/").first.Force);
}

TEST_F(MonitorTest, CountsAreReportedFiveSecondsAfterTheLastChangeAtMostThirtyAfterTheFirst) {
  Register("job-a");
  auto& m = Make();
  const Time t0 = clock_.Now();
  // A change every 4 seconds from 0 to 28: the report is pushed back each time until the burst
  // is 30 seconds old; the one armed at 28 fires at 33.
  for (int s = 0; s <= 28; s += 4) {
    m.MonitorCounts(ctx_, true);
    clock_.Advance(4s);
    std::lock_guard lock(mu_);
    ASSERT_TRUE(counts_.empty()) << s;
  }
  // Now at 32; a call past 30 seconds does not push the report.
  m.MonitorCounts(ctx_, false);
  clock_.Advance(1s);
  ASSERT_TRUE(WaitCounts(1));
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(counts_.size(), 1u);
    EXPECT_EQ(counts_[0].at.Sub(t0), 33s);
    EXPECT_EQ(counts_[0].jobs, 1);
    EXPECT_EQ(counts_[0].per_device, (std::map<std::string, int64_t>{{"dev-1", 1}}));
  }

  // A burst without a change reports nothing: the next report is the one of the burst after it
  // (the item runs one run at a time, in order).
  m.MonitorCounts(ctx_, false);
  clock_.Advance(6s);
  ASSERT_TRUE(WaitCountRuns(2));
  m.MonitorCounts(ctx_, true);
  clock_.Advance(5s);
  ASSERT_TRUE(WaitCounts(2));
  std::lock_guard lock(mu_);
  ASSERT_EQ(counts_.size(), 2u);
  EXPECT_EQ(counts_[1].at.Sub(t0), 44s);
}

TEST_F(MonitorTest, TwoBurstsGiveTwoReports) {
  auto& m = Make();
  const Time t0 = clock_.Now();
  m.MonitorCounts(ctx_, true);
  clock_.Advance(5s);
  ASSERT_TRUE(WaitCounts(1));
  clock_.Advance(35s);
  m.MonitorCounts(ctx_, true);
  clock_.Advance(5s);
  ASSERT_TRUE(WaitCounts(2));
  std::lock_guard lock(mu_);
  EXPECT_EQ(counts_[0].at.Sub(t0), 5s);
  EXPECT_EQ(counts_[1].at.Sub(t0), 45s);
}

TEST_F(MonitorTest, UpdateSkipsMonitorsItCannotRunAndQuitsInvalidJobs) {
  Register("job-old");
  auto& m = Make();
  mt::service::ServiceConfig svc;
  svc.ServiceID = "s0";  // no interval
  mt::device::DeviceConfig dev;
  dev.DeviceID = "d1";
  dev.DeviceProtocol = "agent";
  MonitorConfig no_interval;
  no_interval.MonitorID = "m1";
  no_interval.ServiceID = "s0";
  no_interval.DeviceID = "d1";
  MonitorConfig no_service = no_interval;
  no_service.MonitorID = "m2";
  no_service.ServiceID = "s-missing";
  MonitorJob invalid;
  invalid.MonitorID = "job-old";
  invalid.Invalid = true;
  auto [updated, err] =
      m.updateMonitors(ctx_, {no_service, no_interval}, {svc}, {dev}, {}, {invalid});
  EXPECT_TRUE(updated);  // the invalid job was quit
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "Missing job interval\n");
  EXPECT_EQ(log_->Count("unable to find ServiceID: s-missing"), 1);
  EXPECT_EQ(exec_.CountRepeatJobs(), 0u);
  // The published service has the default timeout; the caller's record is untouched.
  EXPECT_EQ(tables_.Service("s0")->Timeout, collector::executor::executorjob::DefaultJobTimeout);
  EXPECT_EQ(svc.Timeout, Duration::zero());
}

// The loop is an item: a request queued before it starts is fetched once it does, and it holds
// no task while it waits for the next one.
TEST_F(MonitorTest, ARequestQueuedBeforeTheLoopStartsIsFetchedOnceItDoes) {
  auto& m = Make();
  Release();
  m.RequestMonitorConfig(ctx_, Request());
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(Fetches().empty());
  m.StartLoop(ctx_);
  ASSERT_TRUE(WaitFetches(1));
  // The gate opened again after the fetch.
  EXPECT_TRUE(tools::testsupport::PollUntil([&] { return !state_.GetHasInitRequest(); }, 10s));
  EXPECT_EQ(rt_.Running(), 0u);
}

}  // namespace
}  // namespace agent::monitor
