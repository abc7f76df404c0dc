#include "library/chans/channel.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <numeric>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "library/chans/waitgroup.h"

namespace library::chans {
namespace {

using namespace std::chrono_literals;
using clock::FakeClock;

TEST(Channel, BufferedIsFifoAndBounded) {
  Channel<int> ch(3);
  EXPECT_EQ(ch.Capacity(), 3u);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(ch.TrySend(i), Status::kOk);
  EXPECT_EQ(ch.TrySend(4), Status::kWouldBlock);
  EXPECT_EQ(ch.Size(), 3u);
  for (int i = 1; i <= 3; ++i) {
    auto r = ch.Receive();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, i);
  }
  auto empty = ch.TryReceive();
  EXPECT_FALSE(empty);
  EXPECT_EQ(empty.status, Status::kWouldBlock);
}

TEST(Channel, CopiesShareOneChannel) {
  Channel<std::string> a(1);
  Channel<std::string> b = a;
  EXPECT_EQ(a.Send("x"), Status::kOk);
  EXPECT_EQ(*b.Receive(), "x");
  EXPECT_TRUE(a == b);
}

TEST(Channel, MoveOnlyValues) {
  Channel<std::unique_ptr<int>> ch(1);
  EXPECT_EQ(ch.Send(std::make_unique<int>(7)), Status::kOk);
  auto r = ch.Receive();
  ASSERT_TRUE(r);
  EXPECT_EQ(**r, 7);
}

TEST(Channel, RendezvousNeedsAReceiver) {
  FakeClock clk;
  Channel<int> ch(0, &clk);
  EXPECT_EQ(ch.TrySend(1), Status::kWouldBlock);
  EXPECT_EQ(ch.TryReceive().status, Status::kWouldBlock);

  // A send with nobody receiving stays pending until its time is up, and leaves nothing.
  auto send = std::async(std::launch::async, [&] { return ch.SendFor(1, 10s); });
  ASSERT_TRUE(clk.BlockUntilWaiters(1));
  EXPECT_EQ(ch.Size(), 0u);
  clk.Advance(10s);
  EXPECT_EQ(send.get(), Status::kTimeout);
  EXPECT_EQ(ch.TryReceive().status, Status::kWouldBlock);

  // A pending sender is taken by a receiver.
  auto send2 = std::async(std::launch::async, [&] { return ch.SendFor(2, 10s); });
  ASSERT_TRUE(clk.BlockUntilWaiters(1));
  auto r = ch.TryReceive();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 2);
  EXPECT_EQ(send2.get(), Status::kOk);

  // And a pending receiver takes a send at once.
  auto recv = std::async(std::launch::async, [&] { return ch.ReceiveFor(10s); });
  ASSERT_TRUE(clk.BlockUntilWaiters(1));
  EXPECT_EQ(ch.TrySend(3), Status::kOk);
  EXPECT_EQ(*recv.get(), 3);
}

TEST(Channel, FullBufferTakesBlockedSenderInOrder) {
  FakeClock clk;
  Channel<int> ch(1, &clk);
  ASSERT_EQ(ch.Send(1), Status::kOk);
  auto send = std::async(std::launch::async, [&] { return ch.SendFor(2, 1h); });
  ASSERT_TRUE(clk.BlockUntilWaiters(1));
  EXPECT_EQ(*ch.Receive(), 1);
  EXPECT_EQ(send.get(), Status::kOk);
  EXPECT_EQ(*ch.TryReceive(), 2);
}

TEST(Channel, CloseDrainsThenReportsClosed) {
  Channel<int> ch(2);
  ch.Send(1);
  ch.Send(2);
  ch.Close();
  ch.Close();  // a second close is harmless
  EXPECT_TRUE(ch.Closed());
  EXPECT_EQ(ch.Send(3), Status::kClosed);
  EXPECT_EQ(ch.TrySend(3), Status::kClosed);
  EXPECT_EQ(*ch.Receive(), 1);
  EXPECT_EQ(*ch.TryReceive(), 2);
  for (auto r : {ch.Receive(), ch.TryReceive(), ch.ReceiveFor(1s)}) {
    EXPECT_FALSE(r);
    EXPECT_EQ(r.status, Status::kClosed);
  }
}

TEST(Channel, CloseReleasesBlockedPartners) {
  FakeClock clk;
  Channel<int> for_recv(0, &clk), for_send(0, &clk);
  // The timed forms show, through the pending timer, that each one is blocked.
  auto recv = std::async(std::launch::async, [&] { return for_recv.ReceiveFor(1h); });
  ASSERT_TRUE(clk.BlockUntilWaiters(1));
  for_recv.Close();
  EXPECT_EQ(recv.get().status, Status::kClosed);

  auto send = std::async(std::launch::async, [&] { return for_send.SendFor(5, 1h); });
  ASSERT_TRUE(clk.BlockUntilWaiters(1));
  for_send.Close();
  EXPECT_EQ(send.get(), Status::kClosed);
  EXPECT_EQ(clk.Waiters(), 0u);

  Channel<int> lone(0);
  auto blocked = std::async(std::launch::async, [&] { return lone.Receive(); });
  lone.Close();
  EXPECT_EQ(blocked.get().status, Status::kClosed);
}

TEST(Channel, TimedAndStoppedReceives) {
  FakeClock clk;
  Channel<int> ch(1, &clk);
  auto r = std::async(std::launch::async, [&] { return ch.ReceiveFor(3s); });
  ASSERT_TRUE(clk.BlockUntilWaiters(1));
  clk.Advance(2999ms);
  EXPECT_EQ(r.wait_for(0s), std::future_status::timeout);
  clk.Advance(1ms);
  EXPECT_EQ(r.get().status, Status::kTimeout);
  EXPECT_EQ(clk.Waiters(), 0u);

  EXPECT_EQ(ch.ReceiveFor(0s).status, Status::kTimeout);  // no wait at all
  ch.Send(9);
  EXPECT_EQ(*ch.ReceiveFor(0s), 9);

  std::stop_source stop;
  auto stopped = std::async(std::launch::async, [&] { return ch.Receive(stop.get_token()); });
  stop.request_stop();
  EXPECT_EQ(stopped.get().status, Status::kStopped);
  stop = std::stop_source();
  ch.Send(1);
  auto full = std::async(std::launch::async, [&] { return ch.Send(2, stop.get_token()); });
  stop.request_stop();
  EXPECT_EQ(full.get(), Status::kStopped);
}

TEST(Channel, TimeoutsUseTheProcessClockByDefault) {
  FakeClock clk;
  clock::SetDefault(&clk);
  Channel<int> ch;
  auto r = std::async(std::launch::async, [&] { return ch.ReceiveFor(1s); });
  ASSERT_TRUE(clk.BlockUntilWaiters(1));
  clk.Advance(1s);
  EXPECT_EQ(r.get().status, Status::kTimeout);
  clock::SetDefault(nullptr);
}

// What consumers got of producers that each sent `each` values, p * each + i for producer p:
// every value once, and each consumer saw each producer's values in the order they were sent.
void ExpectEachOnceInOrder(const std::vector<std::vector<int>>& got, int producers, int each,
                           size_t cap) {
  std::vector<int> all;
  for (const auto& g : got) {
    std::vector<int> last(producers, -1);
    for (int v : g) {
      EXPECT_GT(v % each, last[v / each]);
      last[v / each] = v % each;
    }
    all.insert(all.end(), g.begin(), g.end());
  }
  std::sort(all.begin(), all.end());
  std::vector<int> want(producers * each);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(all, want) << "capacity " << cap;
}

// Many producers and consumers: every value arrives exactly once.
TEST(Channel, ManyThreads) {
  for (size_t cap : {0, 1, 16}) {
    Channel<int> ch(cap);
    constexpr int kProducers = 4, kConsumers = 4, kEach = 5000;
    std::vector<std::vector<int>> got(kConsumers);
    WaitGroup producers;
    {
      std::vector<std::jthread> threads;
      for (int c = 0; c < kConsumers; ++c) {
        threads.emplace_back([&, c] {
          while (auto r = ch.Receive()) got[c].push_back(*r);
        });
      }
      for (int p = 0; p < kProducers; ++p) {
        producers.Add();
        threads.emplace_back([&, p] {
          for (int i = 0; i < kEach; ++i) ASSERT_EQ(ch.Send(p * kEach + i), Status::kOk);
          producers.Done();
        });
      }
      producers.Wait();
      ch.Close();
    }
    ExpectEachOnceInOrder(got, kProducers, kEach, cap);
  }
}

std::string Text(std::span<const char> s) { return std::string(s.begin(), s.end()); }

TEST(ChannelBatch, TakesInOrderUpToTheBoundAndTheLastValue) {
  Channel<char> ch(8);
  const std::string sent = "ab\ncd\nef";
  EXPECT_EQ(ch.SendAll(sent).status, Status::kOk);
  EXPECT_EQ(ch.Size(), sent.size());
  char buf[4];
  auto b = ch.TryReceiveSome(buf, '\n');
  EXPECT_EQ(Text({buf, b.count}), "ab\n");
  b = ch.TryReceiveSome(std::span(buf, 2));
  EXPECT_EQ(Text({buf, b.count}), "cd");
  b = ch.ReceiveSome(buf);
  EXPECT_EQ(Text({buf, b.count}), "\nef");
  EXPECT_EQ(ch.TryReceiveSome(buf).status, Status::kWouldBlock);

  // More than the buffer holds: the sender waits for room while the receiver takes in batches.
  const std::string many = "0123456789abcdefghijklmnopqrstuvwxyz";
  auto send = std::async(std::launch::async, [&] { return ch.SendAll(many); });
  std::string got;
  while (got.size() < many.size()) {
    b = ch.ReceiveSome(std::span(buf, 3));
    ASSERT_EQ(b.status, Status::kOk);
    ASSERT_LE(b.count, 3u);
    got += Text({buf, b.count});
  }
  EXPECT_EQ(got, many);
  auto done = send.get();
  EXPECT_EQ(done.count, many.size());
  EXPECT_EQ(done.status, Status::kOk);
}

TEST(ChannelBatch, AWaitingReceiverTakesTheWholeBatch) {
  FakeClock clk;
  Channel<char> ch(16, &clk);
  char buf[8];
  auto recv = std::async(std::launch::async, [&] { return ch.ReceiveSomeFor(buf, 1h); });
  ASSERT_TRUE(clk.BlockUntilWaiters(1));
  EXPECT_EQ(ch.SendAll(std::string_view("hello")).count, 5u);
  const Batch b = recv.get();
  EXPECT_EQ(b.status, Status::kOk);
  EXPECT_EQ(Text({buf, b.count}), "hello");
  EXPECT_EQ(ch.Size(), 0u);

  // A rendezvous channel hands each value to a waiting receiver.
  Channel<char> zero(0, &clk);
  auto one = std::async(std::launch::async, [&] { return zero.ReceiveSomeFor(buf, 1h); });
  ASSERT_TRUE(clk.BlockUntilWaiters(1));
  EXPECT_EQ(zero.SendAll(std::string_view("x")).status, Status::kOk);
  EXPECT_EQ(one.get().count, 1u);
  EXPECT_EQ(buf[0], 'x');
}

TEST(ChannelBatch, CloseTimeoutAndStop) {
  FakeClock clk;
  Channel<char> ch(4, &clk);
  char buf[8];
  auto timed = std::async(std::launch::async, [&] { return ch.ReceiveSomeFor(buf, 3s); });
  ASSERT_TRUE(clk.BlockUntilWaiters(1));
  clk.Advance(3s);
  EXPECT_EQ(timed.get().status, Status::kTimeout);
  EXPECT_EQ(clk.Waiters(), 0u);

  std::stop_source stop;
  auto stopped = std::async(std::launch::async,
                            [&] { return ch.ReceiveSome(buf, std::nullopt, stop.get_token()); });
  stop.request_stop();
  EXPECT_EQ(stopped.get().status, Status::kStopped);

  // What was queued is drained after the close, then the receives say closed.
  EXPECT_EQ(ch.SendAll(std::string_view("abcdef"), stop.get_token()).count, 4u);
  ch.Close();
  const Batch rest = ch.ReceiveSome(buf);
  EXPECT_EQ(Text({buf, rest.count}), "abcd");
  EXPECT_EQ(ch.ReceiveSome(buf).status, Status::kClosed);
  EXPECT_EQ(ch.TryReceiveSome(buf).status, Status::kClosed);
  const Batch after = ch.SendAll(std::string_view("g"));
  EXPECT_EQ(after.count, 0u);
  EXPECT_EQ(after.status, Status::kClosed);

  Channel<char> open(4, &clk);
  auto blocked = std::async(std::launch::async, [&] { return open.ReceiveSomeFor(buf, 1h); });
  ASSERT_TRUE(clk.BlockUntilWaiters(1));
  open.Close();
  EXPECT_EQ(blocked.get().status, Status::kClosed);

  // A batch sender waiting for room is released by the close, with what it sent.
  Channel<char> full(2);
  auto sender =
      std::async(std::launch::async, [&] { return full.SendAll(std::string_view("abcde")); });
  while (full.Size() < 2) std::this_thread::yield();
  full.Close();
  const Batch cut = sender.get();
  EXPECT_EQ(cut.count, 2u);
  EXPECT_EQ(cut.status, Status::kClosed);
  EXPECT_EQ(Text({buf, full.ReceiveSome(buf).count}), "ab");
}

// Batches between threads: every value arrives once, each sender's in order.
TEST(ChannelBatch, ManyThreads) {
  for (size_t cap : {0, 1, 16}) {
    Channel<int> ch(cap);
    constexpr int kProducers = 3, kConsumers = 3, kEach = 6000, kRun = 7;
    std::vector<std::vector<int>> got(kConsumers);
    WaitGroup producers;
    {
      std::vector<std::jthread> threads;
      for (int c = 0; c < kConsumers; ++c) {
        threads.emplace_back([&, c] {
          int buf[5];
          while (auto b = ch.ReceiveSome(buf)) got[c].insert(got[c].end(), buf, buf + b.count);
        });
      }
      for (int p = 0; p < kProducers; ++p) {
        producers.Add();
        threads.emplace_back([&, p] {
          std::vector<int> run;
          for (int i = 0; i < kEach; i += kRun) {
            run.clear();
            for (int j = i; j < std::min(kEach, i + kRun); ++j) run.push_back(p * kEach + j);
            ASSERT_EQ(ch.SendAll(run).status, Status::kOk);
          }
          producers.Done();
        });
      }
      producers.Wait();
      ch.Close();
    }
    ExpectEachOnceInOrder(got, kProducers, kEach, cap);
  }
}

TEST(WaitGroup, WaitsForAllAndTimesOutOnTheClock) {
  FakeClock clk;
  WaitGroup wg;
  EXPECT_TRUE(wg.WaitFor(0s, clk));  // nothing to wait for
  wg.Add(3);
  {
    std::vector<std::jthread> workers;
    for (int i = 0; i < 3; ++i) workers.emplace_back([&] { wg.Done(); });
    wg.Wait();
  }

  wg.Add(1);
  auto timed = std::async(std::launch::async, [&] { return wg.WaitFor(5s, clk); });
  ASSERT_TRUE(clk.BlockUntilWaiters(1));
  clk.Advance(5s);
  EXPECT_FALSE(timed.get());
  EXPECT_FALSE(wg.WaitFor(0s, clk));

  auto done = std::async(std::launch::async, [&] { return wg.WaitFor(5s, clk); });
  ASSERT_TRUE(clk.BlockUntilWaiters(1));
  wg.Done();
  EXPECT_TRUE(done.get());
  EXPECT_EQ(clk.Waiters(), 0u);

  wg.Done();  // one Done too many stays at zero
  EXPECT_TRUE(wg.WaitFor(0s, clk));
  wg.Add(1);
  EXPECT_FALSE(wg.WaitFor(0s, clk));
  wg.Done();
}

}  // namespace
}  // namespace library::chans
