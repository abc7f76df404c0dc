// The validation loops on a fake clock, with runs that report what the test tells them.
#include "collector/discovery/validationchan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "internal/messagetypes/dispatch/discovery/discovery.h"
#include "internal/tolmapi/tolmapi.h"

namespace collector::discovery {
namespace {

using namespace std::chrono_literals;
namespace vr = validationrequest;
namespace dmsg = internal::messagetypes::dispatch::discovery;
namespace mt = internal::messagetypes;

template <class Msg>
std::shared_ptr<Msg> MsgFor(const std::string& protocol) {
  auto m = std::make_shared<Msg>();
  m->ValidationDevice.Device = std::make_shared<mt::device::DeviceConfig>();
  m->ValidationDevice.Device->Addr = "10.0.0.9";
  m->ValidationDevice.Device->DeviceProtocol = protocol;
  return m;
}

class ValidationLoopsTest : public ::testing::Test {
 protected:
  // Every run ends with the next status of outcomes_ (the last one repeats).
  ValidationRuns Runs() {
    return {[this](const Context&, std::shared_ptr<ValidationRequest> req) {
              {
                std::lock_guard lock(mu_);
                run_attempts_.push_back(req->RetryAttempt);
                run_at_.push_back(clk_.Now());
                req->Status = outcomes_[std::min(run_attempts_.size(), outcomes_.size()) - 1];
              }
              (void)results_.Send(req);
            },
            [this](const Context&, const std::shared_ptr<mt::device::DeviceConfig>&) {
              std::lock_guard lock(mu_);
              quit_at_.push_back(clk_.Now());
            }};
  }
  std::size_t Runs_() {
    std::lock_guard lock(mu_);
    return run_attempts_.size();
  }
  // Advances the clock in steps until cond holds (at most limit of fake time).
  bool AdvanceUntil(const std::function<bool()>& cond, library::clock::Duration limit) {
    for (auto t = 0ms; t < limit; t += 500ms) {
      if (cond()) return true;
      clk_.BlockUntilWaiters(1, 100ms);
      clk_.Advance(500ms);
      std::this_thread::sleep_for(2ms);
    }
    return cond();
  }

  ValidationLoops& Loops() {
    loops_ = std::make_unique<ValidationLoops>(rt_, list_, results_, Runs());
    return *loops_;
  }

  library::clock::FakeClock clk_;
  validationlist::ValidationListType list_{{[](const auto&) {}, [](const auto&) {}}};
  RequestQueue results_{kMaxDeviceValidation};
  std::mutex mu_;
  std::vector<vr::ValidationRequestStatus> outcomes_;
  std::vector<int64_t> run_attempts_;
  std::vector<library::clock::Time> run_at_;
  std::vector<library::clock::Time> quit_at_;
  std::unique_ptr<ValidationLoops> loops_;
  // Last: its tasks are stopped and joined before anything they use goes.
  library::runtime::Runtime rt_{clk_};
};

TEST_F(ValidationLoopsTest, AFailedRetryFileValidationRunsTwiceMoreThenIsFinished) {
  outcomes_ = {vr::VRFailedRetry};
  Loops().Start();
  const auto start = clk_.Now();
  auto req = vr::NewValidationRequest(MsgFor<dmsg::MsgFileValidation>("ssh"), "t1");
  req->Status = vr::VRFailedRetry;
  ASSERT_EQ(results_.Send(req), library::chans::Status::kOk);

  ASSERT_TRUE(AdvanceUntil([&] { return req->Status.load() == vr::VRCompleted; }, 120s));
  std::lock_guard lock(mu_);
  EXPECT_EQ(run_attempts_, (std::vector<int64_t>{1, 2}));
  ASSERT_EQ(run_at_.size(), 2u);
  EXPECT_GE(run_at_[0].Sub(start), kRetryPause);
  EXPECT_GE(run_at_[1].Sub(run_at_[0]), kRetryPause);
  // Finished although it never was in a list.
  EXPECT_EQ(list_.InProgress(), -1);
}

TEST_F(ValidationLoopsTest, RequestsThatAreNotRunAgain) {
  outcomes_ = {vr::VRFailedRetry};
  Loops().Start();
  // The agent's own host, a platform validation, and a success.
  auto agent = vr::NewValidationRequest(MsgFor<dmsg::MsgCommandValidation>("agent"), "a");
  agent->Status = vr::VRFailedRetry;
  auto platform = vr::NewValidationRequest(MsgFor<dmsg::MsgDeviceValidation>("ssh"), "p");
  platform->Status = vr::VRFailedRetry;
  auto success = vr::NewValidationRequest(MsgFor<dmsg::MsgCommandValidation>("ssh"), "s");
  success->Status = vr::VRSuccess;
  for (auto& r : {agent, platform, success})
    ASSERT_EQ(results_.Send(r), library::chans::Status::kOk);
  ASSERT_TRUE(AdvanceUntil([&] { return results_.Size() == 0; }, 5s));
  for (int i = 0; i < 3; ++i) clk_.Advance(15s);
  EXPECT_EQ(Runs_(), 0u);
  EXPECT_EQ(agent->Status.load(), vr::VRCompleted);
  EXPECT_EQ(platform->Status.load(), vr::VRCompleted);
  EXPECT_EQ(success->Status.load(), vr::VRSuccess);
}

TEST_F(ValidationLoopsTest, ARegValidationOfARemoteDeviceFailsWithoutARun) {
  auto& loops = Loops();
  auto req = vr::NewValidationRequest(MsgFor<dmsg::MsgRegValidation>("ssh"), "r");
  loops.regValidation(internal::tolmapi::NewCtx("collector"), req);
  EXPECT_EQ(req->Status.load(), vr::VRFailed);
  EXPECT_EQ(Runs_(), 0u);
  auto got = results_.TryReceive();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, req);
}

TEST_F(ValidationLoopsTest, SpreadStartsOneSavedValidationEveryPaceAndForceQuitsJobsFirst) {
  outcomes_ = {vr::VRSuccess};
  Loops().Start();
  const auto start = clk_.Now();
  std::vector<dmsg::MsgDeviceValidation> saved;
  for (const char* addr : {"10.0.0.1", "10.0.0.2"}) {
    dmsg::MsgDeviceValidation m = *MsgFor<dmsg::MsgDeviceValidation>("agent");
    m.ValidationDevice.Device->Addr = addr;
    m.MsgDeviceValidationOptions.Force = true;
    saved.push_back(m);
  }
  list_.InitSpread(saved);
  ASSERT_TRUE(AdvanceUntil([&] { return Runs_() == 2; }, 10s));
  // The jobs are quit on the loop itself, right before each start.
  std::lock_guard lock(mu_);
  ASSERT_EQ(quit_at_.size(), 2u);
  EXPECT_GE(quit_at_[0].Sub(start), kSpreadPace);
  EXPECT_GE(quit_at_[1].Sub(quit_at_[0]), kSpreadPace);
}

// A validation runs on the runtime's validation lane, one worker for each run that blocks, and a
// retry waits for its pause on the clock's timer: neither starts a task of its own.
TEST_F(ValidationLoopsTest, RunsGoToTheValidationLaneAndRetriesWaitOnATimer) {
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  std::atomic<int> running{0};
  ValidationRuns runs = Runs();
  auto report = runs.Run;
  runs.Run = [&](const Context& ctx, std::shared_ptr<ValidationRequest> req) {
    std::unique_lock lock(gate_mu);
    ++running;
    gate_cv.notify_all();
    gate_cv.wait(lock, [&] { return open; });
    lock.unlock();
    report(ctx, std::move(req));
  };
  outcomes_ = {vr::VRFailedRetry, vr::VRSuccess};
  loops_ = std::make_unique<ValidationLoops>(rt_, list_, results_, runs);
  loops_->Start();
  const auto ctx = internal::tolmapi::NewCtx("collector");
  std::vector<std::shared_ptr<ValidationRequest>> reqs;
  for (const char* id : {"c1", "c2", "c3"}) {
    reqs.push_back(vr::NewValidationRequest(MsgFor<dmsg::MsgCommandValidation>("ssh"), id));
    loops_->commandValidation(ctx, reqs.back());
  }
  {
    std::unique_lock lock(gate_mu);
    ASSERT_TRUE(gate_cv.wait_for(lock, 30s, [&] { return running == 3; }));
  }
  EXPECT_EQ(rt_.Running(), 0u);
  EXPECT_GE(rt_.Pool(library::runtime::Lane::kValidations).workers(), 3u);
  {
    std::lock_guard lock(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  // The first run ended failed-retry: it runs again after the pause, on a timer.
  ASSERT_TRUE(AdvanceUntil([&] { return Runs_() == 4; }, 60s));
  EXPECT_EQ(rt_.Running(), 0u);
  std::lock_guard lock(mu_);
  EXPECT_EQ(run_attempts_.back(), 1);
  EXPECT_GE(run_at_.back().Sub(run_at_.front()), kRetryPause);
}

// The loops are items, not tasks: they hold no task while they wait, a result queued before they
// start is taken once they do, and once the runtime stops nothing is taken any more.
TEST_F(ValidationLoopsTest, TheLoopsHoldNoTaskTakeWhatCameBeforeTheStartAndEndWithTheRuntime) {
  auto early = vr::NewValidationRequest(MsgFor<dmsg::MsgDeviceValidation>("ssh"), "early");
  early->Status = vr::VRFailedRetry;
  ASSERT_EQ(results_.Send(early), library::chans::Status::kOk);
  Loops().Start();
  ASSERT_TRUE(AdvanceUntil([&] { return early->Status.load() == vr::VRCompleted; }, 5s));
  EXPECT_EQ(rt_.Running(), 0u);
  rt_.RequestStop();
  auto late = vr::NewValidationRequest(MsgFor<dmsg::MsgDeviceValidation>("ssh"), "late");
  late->Status = vr::VRFailedRetry;
  ASSERT_EQ(results_.Send(late), library::chans::Status::kOk);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(results_.Size(), 1u);
  EXPECT_EQ(late->Status.load(), vr::VRFailedRetry);
}

}  // namespace
}  // namespace collector::discovery
