#include "library/runtime/readable.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "library/runtime/runtime.h"

namespace library::runtime {
namespace {

using namespace std::chrono_literals;

// What the callbacks saw, in order, with a bounded wait for it.
struct Log {
  std::mutex mu;
  std::condition_variable cv;
  std::string text;
  std::thread::id thread;

  void Add(const std::string& s) {
    std::lock_guard lock(mu);
    text += s;
    thread = std::this_thread::get_id();
    cv.notify_all();
  }
  bool WaitFor(const std::string& want) {
    return WaitUntil([&] { return text == want; });
  }
  template <class Pred>
  bool WaitUntil(Pred pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, pred);
  }
};

struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe2(fd, O_CLOEXEC | O_NONBLOCK), 0); }
  ~Pipe() {
    for (int f : fd) ::close(f);
  }
  void Write(const std::string& s) {
    ASSERT_EQ(::write(fd[1], s.data(), s.size()), ssize_t(s.size()));
  }
};

std::function<void()> Reader(int fd, Log& log, const std::string& tag) {
  return [fd, &log, tag] {
    char buf[64];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) log.Add(tag + std::string(buf, n));
  };
}

TEST(WatchReadableTest, InputRunsItsCallbackUntilTheStopThenTheEndRunsOnce) {
  Pipe a, b;
  Log log;
  std::stop_source stop;
  ASSERT_EQ(WatchReadable(a.fd[0], stop.get_token(), Reader(a.fd[0], log, "a:"),
                          [&] { log.Add(" a-end"); }),
            nullptr);
  ASSERT_EQ(WatchReadable(b.fd[0], stop.get_token(), Reader(b.fd[0], log, "b:"),
                          [&] { log.Add(" b-end"); }),
            nullptr);
  a.Write("1");
  ASSERT_TRUE(log.WaitFor("a:1"));
  b.Write("2");
  ASSERT_TRUE(log.WaitFor("a:1b:2"));
  a.Write("3");
  ASSERT_TRUE(log.WaitFor("a:1b:2a:3"));
  EXPECT_NE(log.thread, std::this_thread::get_id());  // on the watching thread

  stop.request_stop();
  ASSERT_TRUE(log.WaitUntil([&] {
    return log.text == "a:1b:2a:3 a-end b-end" || log.text == "a:1b:2a:3 b-end a-end";
  })) << log.text;
  a.Write("4");  // nobody watches any more
  std::this_thread::sleep_for(50ms);
  const std::string ended = log.text;
  EXPECT_EQ(ended.find("a:4"), std::string::npos) << ended;

  // The watching thread, ended with the last watch, starts again for the next one.
  std::stop_source again;
  ASSERT_EQ(WatchReadable(a.fd[0], again.get_token(), Reader(a.fd[0], log, "c:"),
                          [&] { log.Add(" c-end"); }),
            nullptr);
  ASSERT_TRUE(log.WaitFor(ended + "c:4"));
  again.request_stop();
  // The end comes on the watching thread: the pipes are closed only after it.
  ASSERT_TRUE(log.WaitFor(ended + "c:4 c-end"));
}

TEST(WatchReadableTest, AStoppedWatchEndsAtOnceAndABadDescriptorIsRefused) {
  std::stop_source stop;
  stop.request_stop();
  int ends = 0;
  std::thread::id where;
  EXPECT_TRUE(errors::Is(WatchReadable(
                             0, stop.get_token(), [] {},
                             [&] {
                               ++ends;
                               where = std::this_thread::get_id();
                             }),
                         ErrStopped()));
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(where, std::this_thread::get_id());

  std::stop_source live;
  EXPECT_NE(WatchReadable(
                -1, live.get_token(), [] {}, [&] { ++ends; }),
            nullptr);
  EXPECT_EQ(ends, 1);
}

}  // namespace
}  // namespace library::runtime
