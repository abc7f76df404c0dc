#include "library/chans/select.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "library/chans/waitgroup.h"

namespace library::chans {
namespace {

using namespace std::chrono_literals;
using clock::FakeClock;

TEST(Select, TakesTheReadyCase) {
  Channel<int> a(1), b(1);
  b.Send(7);
  std::optional<int> got;
  bool a_ran = false;
  const int fired = Select()
                        .Recv(a, [&](std::optional<int>) { a_ran = true; })
                        .Recv(b, [&](std::optional<int> v) { got = v; })
                        .Wait();
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(a_ran);
  EXPECT_EQ(got, 7);
}

TEST(Select, DefaultWhenNothingIsReady) {
  Channel<int> a(0), full(1);
  full.Send(1);
  bool sent = true, fallback = false;
  const int fired = Select()
                        .Recv(a)
                        .Send(full, 2, [&](bool ok) { sent = ok; })
                        .Default([&] { fallback = true; })
                        .Wait();
  EXPECT_EQ(fired, 2);
  EXPECT_TRUE(fallback);
  EXPECT_TRUE(sent);  // the send case did not run
  EXPECT_EQ(full.Size(), 1u);
}

TEST(Select, ClosedChannelsAreReady) {
  Channel<int> a(0), b(0);
  b.Close();
  std::optional<int> got = 1;
  EXPECT_EQ(Select().Recv(a).Recv(b, [&](std::optional<int> v) { got = v; }).Wait(), 1);
  EXPECT_EQ(got, std::nullopt);

  bool sent = true;
  EXPECT_EQ(Select().Send(b, 1, [&](bool ok) { sent = ok; }).Wait(), 0);
  EXPECT_FALSE(sent);
}

TEST(Select, TimeoutOnTheGivenClock) {
  FakeClock clk;
  Channel<int> a(0, &clk);
  bool timed_out = false;
  auto fired = std::async(std::launch::async, [&] {
    return Select().Recv(a).After(clk, 2s, [&] { timed_out = true; }).Wait();
  });
  ASSERT_TRUE(clk.BlockUntilWaiters(1));
  clk.Advance(1s);
  EXPECT_EQ(fired.wait_for(0s), std::future_status::timeout);
  clk.Advance(1s);
  EXPECT_EQ(fired.get(), 1);
  EXPECT_TRUE(timed_out);

  // A value that arrives in time wins, and the timer is cancelled.
  std::optional<int> got;
  auto fired2 = std::async(std::launch::async, [&] {
    return Select().After(clk, 2s).Recv(a, [&](std::optional<int> v) { got = v; }).Wait();
  });
  ASSERT_TRUE(clk.BlockUntilWaiters(1));
  ASSERT_EQ(a.Send(5), Status::kOk);
  EXPECT_EQ(fired2.get(), 1);
  EXPECT_EQ(got, 5);
  EXPECT_EQ(clk.Waiters(), 0u);

  EXPECT_EQ(Select().Recv(a).After(clk, 0s).Wait(), 1);  // an elapsed limit does not block
}

TEST(Select, StopToken) {
  Channel<int> a(0);
  std::stop_source stop;
  bool on_stop = false;
  auto fired = std::async(std::launch::async, [&] {
    return Select().Recv(a).OnStop(stop.get_token(), [&] { on_stop = true; }).Wait();
  });
  stop.request_stop();
  EXPECT_EQ(fired.get(), 1);
  EXPECT_TRUE(on_stop);
}

TEST(Select, SendCaseMeetsReceiver) {
  Channel<int> out(0), never(0);
  auto recv = std::async(std::launch::async, [&] { return out.Receive(); });
  bool sent = false;
  EXPECT_EQ(Select().Recv(never).Send(out, 42, [&](bool ok) { sent = ok; }).Wait(), 1);
  EXPECT_TRUE(sent);
  EXPECT_EQ(*recv.get(), 42);
}

TEST(Select, NoReadyCaseStarves) {
  Channel<int> a(1), b(1);
  int counts[2] = {0, 0};
  for (int i = 0; i < 2000; ++i) {
    a.TrySend(0);
    b.TrySend(1);
    counts[Select().Recv(a).Recv(b).Wait()]++;
  }
  EXPECT_GT(counts[0], 800);
  EXPECT_GT(counts[1], 800);
}

// Two producers feed two channels; consumers select over both, some with the channels
// in the opposite order, so that selects race each other on the same locks.
TEST(Select, ManyThreadsLoseNothing) {
  for (size_t cap : {0, 4}) {
    Channel<int> a(cap), b(cap), done(0);
    constexpr int kEach = 5000;
    std::atomic<long> sum{0};
    std::atomic<int> count{0};
    WaitGroup received;
    received.Add(2 * kEach);
    {
      std::vector<std::jthread> threads;
      for (int c = 0; c < 4; ++c) {
        threads.emplace_back([&, c] {
          for (bool open = true; open;) {
            auto take = [&](std::optional<int> v) {
              sum += *v;
              ++count;
              received.Done();
            };
            Select s;
            if (c % 2 == 0) {
              s.Recv(a, take).Recv(b, take);
            } else {
              s.Recv(b, take).Recv(a, take);
            }
            s.Recv(done, [&](std::optional<int>) { open = false; });
            s.Wait();
          }
        });
      }
      std::jthread pa([&] {
        for (int i = 1; i <= kEach; ++i) a.Send(i);
      });
      std::jthread pb([&] {
        for (int i = 1; i <= kEach; ++i) ASSERT_EQ(Select().Send(b, i).Wait(), 0);
      });
      pa.join();
      pb.join();
      // Drain: the producers' values may still sit in the buffers.
      received.Wait();
      done.Close();
    }
    EXPECT_EQ(count.load(), 2 * kEach) << "capacity " << cap;
    EXPECT_EQ(sum.load(), 2L * kEach * (kEach + 1) / 2);
  }
}

}  // namespace
}  // namespace library::chans
