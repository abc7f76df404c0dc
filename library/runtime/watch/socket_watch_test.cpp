// Sockets watched for input, on every host (the descriptors Windows watches are sockets).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "library/fd/socket.h"
#include "library/runtime/watch/watch.h"

namespace library::runtime::watch {
namespace {

using namespace std::chrono_literals;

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
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return text == want; });
  }
  std::string Text() {
    std::lock_guard lock(mu);
    return text;
  }
};

TEST(SocketWatchTest, InputRunsItsReaderUntilTheStopThenTheEndRunsOnce) {
  fd::Waker a, b;
  ASSERT_GE(a.fd(), 0);
  ASSERT_GE(b.fd(), 0);
  Log log;
  std::stop_source stop_a, stop_b;
  ASSERT_EQ(
      Add(
          a.fd(), stop_a.get_token(), [&] { a.Drain(), log.Add("a"); }, [&] { log.Add(" a-end"); }),
      nullptr);
  ASSERT_EQ(
      Add(
          b.fd(), stop_b.get_token(), [&] { b.Drain(), log.Add("b"); }, [&] { log.Add(" b-end"); }),
      nullptr);
  a.Wake();
  ASSERT_TRUE(log.WaitFor("a"));
  b.Wake();
  ASSERT_TRUE(log.WaitFor("ab"));
  a.Wake();
  ASSERT_TRUE(log.WaitFor("aba"));
  EXPECT_NE(log.thread, std::this_thread::get_id());  // on the watching thread

  stop_a.request_stop();
  ASSERT_TRUE(log.WaitFor("aba a-end"));
  a.Wake();  // no reader after the end; the other socket is still watched
  b.Wake();
  ASSERT_TRUE(log.WaitFor("aba a-endb"));
  stop_b.request_stop();
  ASSERT_TRUE(log.WaitFor("aba a-endb b-end"));

  // A stop that came first ends the watch at once; the reader never runs.
  std::stop_source stopped;
  stopped.request_stop();
  ASSERT_EQ(Add(
                a.fd(), stopped.get_token(), [&] { log.Add("late"); }, [&] { log.Add(" c-end"); }),
            nullptr);
  ASSERT_TRUE(log.WaitFor("aba a-endb b-end c-end"));
}

}  // namespace
}  // namespace library::runtime::watch
