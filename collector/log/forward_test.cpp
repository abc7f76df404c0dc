#include "collector/log/forward.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "collector/client/tolmclient/status/status.h"
#include "collector/log/capture_test.h"
#include "collector/log/log.h"
#include "internal/tolmapi/tolmapi.h"
#include "tools/testsupport/wait.h"

namespace collector::log {
namespace {

using namespace std::chrono_literals;
namespace status = collector::client::tolmclient::status;

// What a submit hook was given, and whether it fails.
template <class T>
class Recorder {
 public:
  library::errors::PlainErr Submit(const std::vector<T>& batch) {
    std::function<void()> during;
    bool fail;
    {
      std::lock_guard lock(mu_);
      sizes_.push_back(batch.size());
      if (!batch.empty()) last_first_ = batch.front().Message;
      during = std::exchange(during_, nullptr);
      fail = fail_;
    }
    // What arrives while the hook runs is on the queue before the forwarder waits again, so
    // the test knows when it waits on the clock.
    if (during) during();
    cv_.notify_all();
    return fail ? library::errors::Error("boom") : nullptr;
  }
  // Runs f inside the next submission.
  void During(std::function<void()> f) {
    std::lock_guard lock(mu_);
    during_ = std::move(f);
  }
  void Reset() {
    std::lock_guard lock(mu_);
    sizes_.clear();
    fail_ = true;
  }
  void SetFail(bool f) {
    std::lock_guard lock(mu_);
    fail_ = f;
  }
  // Waits (in real time, bounded) until n submissions happened; their sizes.
  std::vector<size_t> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [&] { return sizes_.size() >= n; });
    return sizes_;
  }
  std::vector<size_t> Sizes() {
    std::lock_guard lock(mu_);
    return sizes_;
  }
  std::string LastFirst() {
    std::lock_guard lock(mu_);
    return last_first_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<size_t> sizes_;
  std::string last_first_;
  std::function<void()> during_;
  bool fail_ = true;
};

class ForwardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitLoggers(console_, console_, console_, console_);
    SetDebug(false);
    SetServiceType("collector");
    ResetShipQueues();
    status::SetConnected(true);
  }
  void TearDown() override {
    StopForwarders();
    SetSubmitLogsFunction(nullptr);
    SetSubmitConnectionLogsFunction(nullptr);
    status::SetConnected(false);
    SetDebug(false);
    SetServiceType("agent");
    ResetShipQueues();
  }
  void Start() { StartForwarders(Context(), {&clock_, out_}); }
  // Until the forwarder has taken everything queued and both wait on the clock.
  template <class T>
  void WaitDrained(library::chans::Channel<T> ch) {
    ASSERT_TRUE(tools::testsupport::PollUntil([&] { return ch.Size() == 0; }, 20s));
    ASSERT_TRUE(clock_.BlockUntilWaiters(2, 20s));
  }
  static void QueueLogs(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      LogEntry e;
      e.Message = "line " + std::to_string(i);
      ASSERT_EQ(LogChan().TrySend(std::move(e)), library::chans::Status::kOk);
    }
  }
  static void QueueConns(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      ConnectionLogEntry e;
      e.Message = "conn " + std::to_string(i);
      ASSERT_EQ(ConnectionLogChan().TrySend(std::move(e)), library::chans::Status::kOk);
    }
  }

  library::clock::FakeClock clock_;
  // The hooks' recorders outlive the forwarders, which use the hooks once more as they stop.
  Recorder<LogEntry> logs_rec_;
  Recorder<ConnectionLogEntry> conns_rec_;
  std::shared_ptr<CaptureWriter> out_ = std::make_shared<CaptureWriter>();
  std::shared_ptr<CaptureWriter> console_ = std::make_shared<CaptureWriter>();
};

TEST_F(ForwardTest, LogForwarderCompactsAndPushesAfterItsDelay) {
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "debug switch on" : "debug switch off");
    const auto delay = debug ? 3s : 10s;
    SetDebug(debug);
    ResetShipQueues();
    out_->Take();
    auto& rec = logs_rec_;
    rec.Reset();
    SetSubmitLogsFunction([&](const std::vector<LogEntry>& b) { return rec.Submit(b); });
    QueueLogs(maxLogBufferEntries);
    Start();
    // The first entry goes out at once (no submission yet), and fails.
    EXPECT_EQ(rec.WaitFor(1), (std::vector<size_t>{1}));
    WaitDrained(LogChan());
    clock_.Advance(delay - 1ms);
    EXPECT_EQ(rec.Sizes().size(), 1u) << "submitted before the push delay";
    // The failed batch of 2000 is cut to the newest 500; one entry arrives meanwhile.
    rec.During([] { QueueLogs(1); });
    clock_.Advance(1ms);
    EXPECT_EQ(rec.WaitFor(2), (std::vector<size_t>{1, 2000}));
    rec.SetFail(false);
    WaitDrained(LogChan());
    clock_.Advance(delay);
    EXPECT_EQ(rec.WaitFor(3), (std::vector<size_t>{1, 2000, 501}));
    EXPECT_EQ(rec.LastFirst(), "line 1500");
    StopForwarders();
    EXPECT_EQ(out_->Take(),
              "Error submitting to logBuffer logging-service: boom\n"
              "Error submitting to logBuffer logging-service: boom\n"
              "logBuffer size exceeded - dropping entries:1500");
  }
}

TEST_F(ForwardTest, ConnectionLogForwarderCompactsAndWaitsItsCycle) {
  auto& rec = conns_rec_;
  SetSubmitConnectionLogsFunction(
      [&](const std::vector<ConnectionLogEntry>& b) { return rec.Submit(b); });
  QueueConns(maxConnectionLogBufferEntries);
  Start();
  WaitDrained(ConnectionLogChan());
  // Nothing more arrives: the wait for an entry runs its 30 seconds before the batch goes.
  clock_.Advance(29s);
  EXPECT_TRUE(rec.Sizes().empty());
  rec.During([] { QueueConns(1); });
  clock_.Advance(1s);
  EXPECT_EQ(rec.WaitFor(1), (std::vector<size_t>{2000}));
  WaitDrained(ConnectionLogChan());
  EXPECT_EQ(console_->Count("Error submitting to connectionlogBuffer logging-service: boom"), 1);
  EXPECT_EQ(console_->Count("connectionlogBuffer size exceeded - dropping entries:1500"), 1);
  EXPECT_NE(console_->Text().find("(connectionlogServiceForwarder)"), std::string::npos);

  // The entry that came at the start of the next cycle waits: never sooner than 10 s after the
  // cycle began. A second failure within 5 minutes is not logged again.
  clock_.Advance(10s);
  ASSERT_TRUE(clock_.BlockUntilWaiters(2, 20s));
  EXPECT_EQ(rec.Sizes().size(), 1u);
  clock_.Advance(20s);
  EXPECT_EQ(rec.WaitFor(2), (std::vector<size_t>{2000, 501}));
  ASSERT_TRUE(clock_.BlockUntilWaiters(2, 20s));
  EXPECT_EQ(console_->Count("Error submitting to connectionlogBuffer"), 1);

  rec.SetFail(false);
  clock_.Advance(30s);
  ASSERT_TRUE(clock_.BlockUntilWaiters(2, 20s));
  EXPECT_EQ(rec.WaitFor(3), (std::vector<size_t>{2000, 501, 501}));
  ASSERT_TRUE(clock_.BlockUntilWaiters(2, 20s));
  clock_.Advance(30s);  // an empty cycle submits nothing
  ASSERT_TRUE(clock_.BlockUntilWaiters(2, 20s));
  EXPECT_EQ(rec.Sizes().size(), 3u) << "an empty batch was submitted";
}

TEST_F(ForwardTest, NothingIsTakenWhileDisconnectedOrWithoutHook) {
  status::SetConnected(false);
  auto& rec = logs_rec_;
  SetSubmitLogsFunction([&](const std::vector<LogEntry>& b) { return rec.Submit(b); });
  QueueLogs(3);
  QueueConns(3);
  Start();
  ASSERT_TRUE(clock_.BlockUntilWaiters(2, 20s));
  clock_.Advance(60s);
  ASSERT_TRUE(clock_.BlockUntilWaiters(2, 20s));
  EXPECT_EQ(LogChan().Size(), 3u);
  EXPECT_EQ(ConnectionLogChan().Size(), 3u);
  status::SetConnected(true);
  clock_.Advance(10s);  // the connection-log forwarder finds no hook
  EXPECT_EQ(rec.WaitFor(1).size(), 1u);
  ASSERT_TRUE(clock_.BlockUntilWaiters(2, 20s));
  clock_.Advance(5s);
  ASSERT_TRUE(clock_.BlockUntilWaiters(2, 20s));
  EXPECT_EQ(ConnectionLogChan().Size(), 3u);
}

TEST_F(ForwardTest, OnlyTheCollectorServiceTypeRunsForwarders) {
  Initialize(Context(), "agent");
  EXPECT_FALSE(ForwardersRunning());
  Initialize(Context(), "collector");
  EXPECT_TRUE(ForwardersRunning());
  StopForwarders();
  EXPECT_FALSE(ForwardersRunning());
  InitLoggers(console_, console_, console_, console_);
}

}  // namespace
}  // namespace collector::log
