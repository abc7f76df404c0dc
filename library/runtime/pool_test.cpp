#include "library/runtime/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

#include "tools/testsupport/wait.h"

namespace library::runtime {
namespace {

using chans::Channel;
using chans::Status;

using namespace std::chrono_literals;

// Runs until released.
struct Gate {
  Channel<char> open{0};
  void Release() { open.Close(); }
  void Hold() { (void)open.Receive(); }
};

using tools::testsupport::PollUntil;

TEST(Pool, HoldsNoThreadUntilWorkArrivesAndStartsNoMoreThanItsBound) {
  Pool pool(3, 100);
  EXPECT_EQ(pool.workers(), 0u);
  Gate gate;
  std::atomic<int> running{0};
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(pool.Submit([&] {
      ++running;
      gate.Hold();
    }),
              Status::kOk);
  }
  EXPECT_TRUE(PollUntil([&] { return running == 3; }));
  EXPECT_EQ(pool.workers(), 3u);
  gate.Release();
  pool.Close();
  EXPECT_EQ(running, 10);
  EXPECT_EQ(pool.workers(), 0u);  // joined
}

TEST(Pool, IdleWorkersEndOnThePoolsClockAndTheNextTaskStartsOne) {
  library::clock::FakeClock clk;
  Pool pool(2, 10, 5s, &clk);
  std::atomic<int> runs{0};
  for (int i = 0; i < 2; ++i) ASSERT_EQ(pool.Submit([&] { ++runs; }), Status::kOk);
  ASSERT_TRUE(PollUntil([&] { return runs == 2; }));
  ASSERT_GE(pool.workers(), 1u);
  // Each idle worker waits on one timer of the clock; short of the idle time they stay.
  ASSERT_TRUE(clk.BlockUntilWaiters(pool.workers()));
  clk.Advance(4s);
  EXPECT_GE(pool.workers(), 1u);
  clk.Advance(1s);
  EXPECT_TRUE(PollUntil([&] { return pool.workers() == 0; }));
  // An ended worker is joined when the next one starts; the task runs.
  ASSERT_EQ(pool.Post([&] { ++runs; }), Status::kOk);
  EXPECT_TRUE(PollUntil([&] { return runs == 3; }));
  EXPECT_EQ(pool.workers(), 1u);
  pool.Close();
  EXPECT_EQ(pool.workers(), 0u);
}

TEST(Pool, SubmitWaitsWhileTheQueueIsFullAndPostDoesNot) {
  Pool pool(1, 2);
  Gate gate;
  std::latch started(1);
  ASSERT_EQ(pool.Submit([&] {
    started.count_down();
    gate.Hold();
  }),
            Status::kOk);
  started.wait();  // the one worker is busy
  EXPECT_EQ(pool.TrySubmit([] {}), Status::kOk);
  EXPECT_EQ(pool.TrySubmit([] {}), Status::kOk);
  EXPECT_EQ(pool.TrySubmit([] {}), Status::kWouldBlock);
  EXPECT_EQ(pool.peak_queued(), 2u);

  std::stop_source stop;
  std::atomic<bool> submitted{false};
  std::jthread producer([&] {
    EXPECT_EQ(pool.Submit([] {}, stop.get_token()), Status::kStopped);
    submitted = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(submitted);  // still waiting for room
  stop.request_stop();
  producer.join();

  std::atomic<int> posted{0};
  for (int i = 0; i < 100; ++i) EXPECT_EQ(pool.Post([&] { ++posted; }), Status::kOk);
  gate.Release();
  pool.Close();
  EXPECT_EQ(posted, 100);
}

TEST(Pool, CloseRunsWhatIsQueuedAndStopDropsIt) {
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "Stop" : "Close");
    Pool pool(1, 10);
    Gate gate;
    std::latch started(1);
    std::atomic<int> ran{0};
    ASSERT_EQ(pool.Submit([&] {
      started.count_down();
      gate.Hold();
      ++ran;
    }),
              Status::kOk);
    started.wait();
    for (int i = 0; i < 5; ++i) ASSERT_EQ(pool.Submit([&] { ++ran; }), Status::kOk);
    std::jthread closer([&] { stop ? pool.Stop() : pool.Close(); });
    std::this_thread::sleep_for(10ms);
    gate.Release();  // the task in hand always finishes
    closer.join();
    EXPECT_EQ(ran, stop ? 1 : 6);
    EXPECT_EQ(pool.Submit([] {}), Status::kClosed);
    EXPECT_EQ(pool.Post([] {}), Status::kClosed);
  }
}

// Tasks that block, queued at once, each get a worker of their own up to the bound, also when
// idle workers are there when they come (a worker that an earlier task has just woken is not
// idle any more: each task queued meanwhile starts one).
TEST(Pool, BlockingTasksQueuedAtOnceEachGetAWorkerUpToTheBound) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Pool pool(64, 64);
    std::atomic<int> quick{0};
    for (int i = 0; i < 8; ++i) ASSERT_EQ(pool.Post([&] { ++quick; }), Status::kOk);
    ASSERT_TRUE(PollUntil([&] { return quick == 8; }));
    Gate gate;
    std::atomic<int> running{0};
    for (int i = 0; i < 80; ++i) {
      auto task = [&] {
        ++running;
        gate.Hold();
      };
      ASSERT_EQ(i % 2 ? pool.Submit(task) : pool.Post(task), Status::kOk);
    }
    EXPECT_TRUE(PollUntil([&] { return running == 64; })) << running;
    EXPECT_EQ(pool.workers(), 64u);
    gate.Release();
    pool.Close();
    EXPECT_EQ(running, 80);
  }
}

TEST(Pool, ABurstRunsEveryTaskOnceOnBoundedWorkers) {
  constexpr int kTasks = 10000;
  Pool pool(8, 64);
  std::atomic<int> ran{0};
  std::atomic<int> running{0}, peak{0};
  for (int i = 0; i < kTasks; ++i) {
    auto task = [&] {
      int now = ++running;
      for (int p = peak; now > p && !peak.compare_exchange_weak(p, now);) {
      }
      --running;
      ++ran;
    };
    ASSERT_EQ(i % 2 ? pool.Submit(task) : pool.Post(task), Status::kOk);
  }
  pool.Close();
  EXPECT_EQ(ran, kTasks);
  EXPECT_LE(peak, 8);
  EXPECT_LE(pool.peak_queued(), 64u);
}

}  // namespace
}  // namespace library::runtime
