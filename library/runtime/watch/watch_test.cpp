#include "library/runtime/watch/watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "library/clock/clock.h"

namespace library::runtime::watch {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// The threads that rang or read, in order, with a bounded wait for a count of them.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::thread::id> threads;

  void Add() {
    std::lock_guard lock(mu);
    threads.push_back(std::this_thread::get_id());
    cv.notify_all();
  }
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return threads.size() >= n; });
  }
  std::size_t Count() {
    std::lock_guard lock(mu);
    return threads.size();
  }
};

// An alarm rings once for the point set last; a point that has passed rings at once, and a
// later setting takes the place of an earlier one.
TEST(AlarmTest, RingsAtThePointSetLast) {
  Seen seen;
  {
    Alarm alarm([&seen] { seen.Add(); });
    alarm.Set(SteadyClock::now() - 1s);
    ASSERT_TRUE(seen.WaitFor(1));
    alarm.Set(SteadyClock::now() + 24h);
    alarm.Set(SteadyClock::now());  // in place of the far one
    ASSERT_TRUE(seen.WaitFor(2));
    alarm.Set(SteadyClock::now() + 24h);
  }
  EXPECT_EQ(seen.Count(), 2u);
}

// The real clock's timers and a descriptor's input are served by one thread, which is neither
// the test's nor one of the clock's own.
TEST(WatchTest, TheRealClocksTimersRunOnTheThreadThatWatchesDescriptors) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  Seen seen;
  std::stop_source stop;
  ASSERT_EQ(Add(
                fds[0], stop.get_token(),
                [&seen, fd = fds[0]] {
                  char b;
                  while (::read(fd, &b, 1) == 1) {
                  }
                  seen.Add();
                },
                [fd = fds[0]] { ::close(fd); }),
            nullptr);
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  ASSERT_TRUE(seen.WaitFor(1));
  library::clock::RealClock clk;
  clk.AfterFunc(1ms, [&seen] { seen.Add(); });
  ASSERT_TRUE(seen.WaitFor(2));
  stop.request_stop();
  {
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(seen.threads[0], seen.threads[1]);
    EXPECT_NE(seen.threads[0], std::this_thread::get_id());
  }
  ::close(fds[1]);
}

}  // namespace
}  // namespace library::runtime::watch
