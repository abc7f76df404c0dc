#include "library/clock/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace library::clock {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, FiresTimersInDueOrderAtTheirTimes) {
  FakeClock clk;
  const SteadyTime start = clk.Steady();
  std::vector<std::pair<std::string, Duration>> fired;
  auto record = [&](std::string name) {
    return [&, name] { fired.emplace_back(name, clk.Steady() - start); };
  };
  clk.AfterFunc(3s, record("c"));
  clk.AfterFunc(1s, record("a"));
  clk.AfterFunc(2s, record("b1"));
  clk.AfterFunc(2s, record("b2"));  // same due time: scheduling order
  clk.AfterFunc(10s, record("late"));
  EXPECT_EQ(clk.Waiters(), 5u);

  clk.Advance(999ms);
  EXPECT_TRUE(fired.empty());
  clk.Advance(2001ms);
  const std::vector<std::pair<std::string, Duration>> want = {
      {"a", 1s}, {"b1", 2s}, {"b2", 2s}, {"c", 3s}};
  EXPECT_EQ(fired, want);
  EXPECT_EQ(clk.Steady() - start, 3s);
  EXPECT_EQ(clk.Waiters(), 1u);
}

TEST(FakeClock, NowFollowsVirtualTime) {
  FakeClock clk(Time::FromUnix(1000, 0).In(3600, "CET"));
  clk.Advance(1500ms);
  const Time now = clk.Now();
  EXPECT_EQ(now.Unix(), 1001);
  EXPECT_EQ(now.nsec, 500'000'000);
  EXPECT_EQ(now.zone, "CET");
}

TEST(FakeClock, TimerScheduledByCallbackFiresInSameAdvance) {
  FakeClock clk;
  std::vector<Duration> at;
  const SteadyTime start = clk.Steady();
  std::function<void()> tick = [&] {
    at.push_back(clk.Steady() - start);
    if (at.size() < 5) clk.AfterFunc(1s, tick);
  };
  clk.AfterFunc(1s, tick);
  clk.Advance(3500ms);
  EXPECT_EQ(at, (std::vector<Duration>{1s, 2s, 3s}));
  clk.Advance(10s);
  EXPECT_EQ(at.size(), 5u);
}

TEST(FakeClock, StopAndReset) {
  FakeClock clk;
  int runs = 0;
  Timer t = clk.AfterFunc(1s, [&] { ++runs; });
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.Stop());
  clk.Advance(2s);
  EXPECT_EQ(runs, 0);

  EXPECT_FALSE(t.Reset(1s));  // was stopped; runs again from now
  clk.Advance(999ms);
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(t.Reset(1s));  // pushed back while pending
  clk.Advance(999ms);
  EXPECT_EQ(runs, 0);
  clk.Advance(1ms);
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(t.Stop());     // already fired
  EXPECT_FALSE(t.Reset(1s));  // and re-armed after firing
  clk.Advance(1s);
  EXPECT_EQ(runs, 2);

  Timer none;
  EXPECT_FALSE(none.Stop());
  EXPECT_FALSE(none.Reset(1s));
  EXPECT_FALSE(none.Wait());
}

TEST(FakeClock, NewTimerWaitsUntilFired) {
  FakeClock clk;
  Timer t = clk.NewTimer(5s);
  EXPECT_FALSE(t.Fired());
  auto waited = std::async(std::launch::async, [&] { return t.Wait(); });
  clk.Advance(5s);
  EXPECT_TRUE(waited.get());
  EXPECT_TRUE(t.Fired());
  t.Reset(1s);
  EXPECT_FALSE(t.Fired());

  std::stop_source stop;
  Timer t2 = clk.NewTimer(1h);
  auto stopped = std::async(std::launch::async, [&] { return t2.Wait(stop.get_token()); });
  stop.request_stop();
  EXPECT_FALSE(stopped.get());
}

TEST(FakeClock, SleepersWakeInDueOrderOrWhenStopped) {
  FakeClock clk;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> woke;
  std::vector<std::jthread> sleepers;
  for (int i : {3, 1, 2}) {
    sleepers.emplace_back([&, i] {
      ASSERT_TRUE(clk.SleepFor(std::chrono::seconds(i)));
      std::lock_guard lk(mu);
      woke.push_back(i);
      cv.notify_all();
    });
    // One at a time, so each wake below is seen before the next.
    ASSERT_TRUE(clk.BlockUntilWaiters(sleepers.size()));
  }
  for (size_t n = 1; n <= 3; ++n) {
    clk.Advance(1s);
    std::unique_lock lk(mu);  // the sleeper runs on its own thread after being woken
    cv.wait(lk, [&] { return woke.size() == n; });
  }
  sleepers.clear();
  EXPECT_EQ(woke, (std::vector<int>{1, 2, 3}));

  std::stop_source stop;
  auto slept = std::async(std::launch::async, [&] { return clk.SleepFor(1h, stop.get_token()); });
  ASSERT_TRUE(clk.BlockUntilWaiters(1));
  stop.request_stop();
  EXPECT_FALSE(slept.get());
  EXPECT_EQ(clk.Waiters(), 0u);  // the stopped sleep left no timer behind
  EXPECT_TRUE(clk.SleepFor(0s));
  EXPECT_FALSE(clk.BlockUntilWaiters(1, 1ms));
}

TEST(RealClock, TimersAndSleeps) {
  RealClock clk;
  std::promise<void> fired;
  clk.AfterFunc(1ms, [&] { fired.set_value(); });
  EXPECT_EQ(fired.get_future().wait_for(10s), std::future_status::ready);

  std::atomic<bool> ran{false};
  Timer t = clk.AfterFunc(1h, [&] { ran = true; });
  EXPECT_TRUE(t.Stop());

  Timer waitable = clk.NewTimer(1ms);
  EXPECT_TRUE(waitable.Wait());

  const SteadyTime before = clk.Steady();
  EXPECT_TRUE(clk.SleepFor(1ms));
  EXPECT_GE(clk.Steady() - before, 1ms);

  std::stop_source stop;
  auto slept = std::async(std::launch::async, [&] { return clk.SleepFor(1h, stop.get_token()); });
  stop.request_stop();
  EXPECT_FALSE(slept.get());

  const int64_t now = clk.Now().Unix();
  EXPECT_LE(std::abs(now - static_cast<int64_t>(std::time(nullptr))), 2);
  EXPECT_FALSE(ran);
}

// The queue's task waits on its earliest timer with the lock released; stopping that timer
// meanwhile must leave the task nothing dangling (the sanitizer build catches a stale read).
TEST(RealClock, StoppingTheTimerBeingWaitedOn) {
  RealClock clk;
  std::atomic<int> ran{0};
  for (int i = 0; i < 50; ++i) {
    Timer t = clk.AfterFunc(1h, [&] { ++ran; });
    std::this_thread::sleep_for(1ms);  // lets the task start waiting on it
    EXPECT_TRUE(t.Stop());
  }
  std::promise<void> fired;
  clk.AfterFunc(1ms, [&] { fired.set_value(); });
  EXPECT_EQ(fired.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ran, 0);
}

TEST(DefaultClock, CanBeReplacedAndRestored) {
  Clock& real = Default();
  FakeClock fake;
  SetDefault(&fake);
  EXPECT_EQ(&Default(), &fake);
  SetDefault(nullptr);
  EXPECT_EQ(&Default(), &real);
}

}  // namespace
}  // namespace library::clock
