#include "library/runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <vector>

#include "library/runtime/inbox.h"
#include "tools/testsupport/threads.h"
#include "tools/testsupport/wait.h"

namespace library::runtime {
namespace {

using namespace std::chrono_literals;
using clock::FakeClock;
using tools::testsupport::Threads;

// The pool's workers take what is due on their own threads: the tests wait for what they did.
using tools::testsupport::PollUntil;

TEST(Runtime, TasksRunUntilStopAndJoinWaitsForEachOne) {
  FakeClock clk;
  Runtime rt(clk);
  std::atomic<int> ended{0};
  for (std::string name : {"first", "second"}) {
    rt.Go(name, [&](std::stop_token stop) -> ErrMsg {
      clk.SleepFor(24h, stop);  // ends on the stop, not on the clock
      std::this_thread::sleep_for(10ms);
      ++ended;
      return nullptr;
    });
  }
  EXPECT_EQ(rt.Running(), 2u);
  rt.RequestStop();
  rt.Join();
  EXPECT_EQ(ended, 2);
  EXPECT_EQ(rt.Running(), 0u);
  bool started = false;
  rt.Go("late", [&](std::stop_token) -> ErrMsg {
    started = true;
    return nullptr;
  });
  rt.Join();
  EXPECT_FALSE(started);  // nothing starts once stop was requested
}

// An owner's task ends on its handle's stop or on the runtime's, whichever comes first; the
// runtime's Join takes the tasks whose handles live on, and one started after the stop still
// runs, stopped, so that its owner's wait for it ends.
TEST(Runtime, AnOwnedTaskEndsOnItsHandleOrOnTheRuntimesStop) {
  FakeClock clk;
  Runtime rt(clk);
  auto sleeper = [&clk](std::atomic<bool>& ended) {
    return [&clk, &ended](std::stop_token stop) {
      clk.SleepFor(24h, stop);
      ended = true;
    };
  };
  std::atomic<bool> first{false}, second{false}, late{false};
  Task a = rt.Start("first", sleeper(first));
  Task b = rt.Start("second", sleeper(second));
  EXPECT_EQ(rt.Running(), 2u);
  a.RequestStop();
  a.Join();
  EXPECT_TRUE(first);
  EXPECT_FALSE(a.Joinable());
  EXPECT_FALSE(second);

  rt.RequestStop();
  rt.Join();
  EXPECT_TRUE(second);
  EXPECT_TRUE(b.Ended());
  b.Join();  // joined by the runtime already

  Task c = rt.Start("late", sleeper(late));
  c.Join();
  EXPECT_TRUE(late);
}

TEST(Runtime, TheFirstFatalErrorReachesItsOwnerAndAStopIsNone) {
  Runtime rt{clock::Real()};
  std::latch first_done(1), first_taken(1);
  rt.Go("stopped", [](std::stop_token) { return ErrStopped(); });
  rt.Go("fails", [&](std::stop_token) {
    first_done.count_down();
    return ExitError(2, "bad command line");
  });
  rt.Go("fails later", [&](std::stop_token) {
    first_done.wait();
    first_taken.wait();
    return errors::Error("second");
  });
  auto fatal = rt.Fatal().ReceiveFor(10s);
  first_taken.count_down();
  ASSERT_TRUE(fatal);
  EXPECT_EQ((*fatal)->Error(), "bad command line");
  EXPECT_EQ(ExitCode(*fatal), 2);
  rt.Join();
  EXPECT_FALSE(rt.Fatal().TryReceive());  // the later one was not kept
}

TEST(Runtime, ExitCodes) {
  EXPECT_EQ(ExitCode(ExitError(0, "version printed")), 0);
  EXPECT_EQ(ExitCode(errors::Wrap(ExitError(2, "usage"), "start-up")), 2);
  EXPECT_EQ(ExitCode(errors::Error("connection refused")), 1);
  EXPECT_EQ(ExitError(0, "text")->Error(), "text");
}

TEST(Runtime, JoinFromATaskJoinsTheOthers) {
  Runtime rt{clock::Real()};
  std::atomic<bool> other_ended{false};
  rt.Go("other", [&](std::stop_token stop) -> ErrMsg {
    clock::Default().SleepFor(24h, stop);
    other_ended = true;
    return nullptr;
  });
  std::atomic<bool> joined{false};
  rt.Go("owner", [&](std::stop_token) -> ErrMsg {
    rt.RequestStop();
    rt.Join();  // not itself
    joined = other_ended.load();
    return nullptr;
  });
  EXPECT_TRUE(PollUntil([&] { return rt.Running() == 0; }));
  EXPECT_TRUE(joined);
  rt.Join();
}

TEST(Runtime, AnItemRunsWhenDueOnThePool) {
  FakeClock clk;
  Runtime rt(clk, 2, 8);
  std::atomic<int> runs{0};
  Item item = rt.NewItem("job", [&](std::stop_token) { ++runs; });
  item.RunAfter(5s);
  clk.Advance(4s);
  EXPECT_EQ(runs, 0);
  clk.Advance(1s);
  EXPECT_TRUE(PollUntil([&] { return item.Runs() == 1; }));
  EXPECT_EQ(runs, 1);
  // RunAfter replaces a pending run.
  item.RunAfter(10s);
  item.RunAfter(20s);
  clk.Advance(10s);
  // A run that came due would be queued by now: the clock's callback queues it within Advance.
  EXPECT_FALSE(item.Busy());
  EXPECT_EQ(item.Runs(), 1u);
  clk.Advance(10s);
  EXPECT_TRUE(PollUntil([&] { return item.Runs() == 2; }));
}

TEST(Runtime, AnItemRunsOneRunAtATimeAndInOrder) {
  FakeClock clk;
  Runtime rt(clk, 4, 8);
  std::atomic<int> running{0}, peak{0};
  std::mutex mu;
  std::vector<int> order;
  int next = 0;
  chans::Channel<char> release(0);
  Item item = rt.NewItem("job", [&](std::stop_token) {
    int now = ++running;
    for (int p = peak; now > p && !peak.compare_exchange_weak(p, now);) {
    }
    {
      std::lock_guard lock(mu);
      order.push_back(next++);
    }
    (void)release.Receive();
    --running;
  });
  item.RunAfter(0s);
  clk.Advance(0s);
  ASSERT_TRUE(PollUntil([&] { return running == 1; }));
  // Due three times while it runs: one more run follows, not three side by side.
  for (int i = 0; i < 3; ++i) {
    item.RunAfter(0s);
    clk.Advance(0s);
  }
  release.Close();
  EXPECT_TRUE(PollUntil([&] { return item.Runs() == 2 && !item.Busy(); }));
  EXPECT_EQ(peak, 1);
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
}

TEST(Runtime, EveryCountsTheIntervalFromTheEndOfEachRun) {
  FakeClock clk;
  Runtime rt(clk, 1, 8);
  std::vector<clock::SteadyTime> starts;
  Item item = rt.NewItem("heartbeat", [&](std::stop_token) {
    starts.push_back(clk.Steady());
    clk.Advance(2s);  // the run takes 2 s of virtual time
  });
  const auto t0 = clk.Steady();
  item.Every(30s);
  clk.Advance(0s);
  ASSERT_TRUE(PollUntil([&] { return item.Runs() == 1 && clk.Waiters() == 1; }));
  clk.Advance(30s);
  ASSERT_TRUE(PollUntil([&] { return item.Runs() == 2 && clk.Waiters() == 1; }));
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0] - t0, 0s);
  EXPECT_EQ(starts[1] - t0, 32s);  // 2 s of run, then 30 s
}

TEST(Runtime, StopEndsAnItemAndWaitsForItsRun) {
  FakeClock clk;
  Runtime rt(clk, 2, 8);
  std::atomic<bool> in_run{false}, saw_stop{false};
  Item item = rt.NewItem("job", [&](std::stop_token stop) {
    in_run = true;
    saw_stop = !clk.SleepFor(24h, stop);
  });
  item.Every(1s);
  clk.Advance(0s);
  ASSERT_TRUE(PollUntil([&] { return in_run.load(); }));
  item.Stop();
  EXPECT_TRUE(saw_stop);
  EXPECT_FALSE(item.Busy());
  clk.Advance(1h);
  EXPECT_FALSE(item.Busy());  // nothing queued
  EXPECT_EQ(item.Runs(), 1u);
}

TEST(Runtime, ThousandsOfIdleItemsHoldNoThreadAndShutdownEndsThem) {
  FakeClock clk;
  const long before = Threads();
  std::atomic<int> runs{0};
  {
    Runtime rt(clk, 4, 64);
    std::vector<Item> items;
    for (int i = 0; i < 5000; ++i) {
      items.push_back(rt.NewItem("job/" + std::to_string(i), [&](std::stop_token) { ++runs; }));
      items.back().Every(1h, 1h);
    }
    EXPECT_EQ(clk.Waiters(), 5000u);
    EXPECT_EQ(Threads(), before);  // idle: nothing runs, nothing waits on a thread
    clk.Advance(1h);
    EXPECT_TRUE(PollUntil([&] { return runs == 5000; }));
    EXPECT_LE(rt.Pool().workers(), 4u);
    EXPECT_TRUE(PollUntil([&] { return clk.Waiters() == 5000; }));  // each scheduled again
    rt.RequestStop();
    EXPECT_EQ(clk.Waiters(), 0u);  // the pending runs are cancelled
    rt.Join();
  }
  EXPECT_EQ(Threads(), before);
  clk.Advance(1h);
  EXPECT_EQ(runs, 5000);
}

TEST(Runtime, AWokenItemRunsAtOnceAndOneWakeWhileItRunsFollows) {
  FakeClock clk;
  Runtime rt(clk, 2, 8);
  chans::Channel<char> release(0);
  std::atomic<bool> hold{true}, entered{false};
  Item item = rt.NewItem("reader", [&](std::stop_token) {
    entered = true;
    if (hold) (void)release.ReceiveFor(10s);
  });
  item.Wake();  // no clock involved
  ASSERT_TRUE(PollUntil([&] { return entered.load(); }));
  EXPECT_EQ(clk.Waiters(), 0u);
  for (int i = 0; i < 3; ++i) item.Wake();
  hold = false;
  release.Close();
  EXPECT_TRUE(PollUntil([&] { return item.Runs() == 2 && !item.Busy(); }));
  item.Stop();
  item.Wake();
  EXPECT_FALSE(item.Busy());  // a wake queues its run at once, and a stopped item takes none
  EXPECT_EQ(item.Runs(), 2u);
}

// A run that schedules itself on the clock (a loop's pause) is not cut short by a wake, whether
// the wake comes during that run or after it.
TEST(Runtime, AWakeLeavesARunPendingOnTheClockAsPlanned) {
  FakeClock clk;
  Runtime rt(clk, 2, 8);
  std::atomic<bool> woken_during{false};
  Item item;
  item = rt.NewItem("paced", [&](std::stop_token) {
    if (item.Runs() == 0) {
      item.RunAfter(5s);
      item.Wake();
      woken_during = true;
    }
  });
  item.Wake();
  ASSERT_TRUE(PollUntil([&] { return item.Runs() == 1 && !item.Busy(); }));
  EXPECT_TRUE(woken_during);
  item.Wake();
  EXPECT_FALSE(item.Busy());  // not queued: the run on the clock stays as planned
  EXPECT_EQ(item.Runs(), 1u);
  clk.Advance(5s);
  EXPECT_TRUE(PollUntil([&] { return item.Runs() == 2; }));
  item.Wake();  // nothing pending any more: a run now
  EXPECT_TRUE(PollUntil([&] { return item.Runs() == 3; }));
  item.Stop();
}

// The reader of an inbox takes every value in order, a sender waiting on the full inbox goes on
// once the reader has taken one, and values sent before the reader is set wait for it.
// Runs of one lane that block hold up no other lane: with a hundred job runs waiting at once (more
// than the loops' bound, each on a worker of its own), a loop item, a message and a validation
// still run. The job lane gives its workers back once the runs end.
TEST(Runtime, EachLaneRunsWhileAnotherIsBlockedAndTheJobLaneGrowsWhileRunsBlock) {
  FakeClock clk;
  Runtime rt(clk, 4, 8);
  chans::Channel<char> release(0);
  std::atomic<int> blocked{0};
  std::vector<Item> jobs;
  for (int i = 0; i < 100; ++i) {
    jobs.push_back(rt.NewItem(
        "job/" + std::to_string(i),
        [&](std::stop_token) {
          ++blocked;
          (void)release.Receive();
        },
        Lane::kJobs));
    jobs.back().RunAfter(0s);
  }
  clk.Advance(0s);
  ASSERT_TRUE(PollUntil([&] { return blocked == 100; })) << blocked;
  EXPECT_EQ(rt.Pool(Lane::kJobs).workers(), 100u);

  std::atomic<int> others{0};
  Item counts = rt.NewItem("counts", [&](std::stop_token) { ++others; });
  counts.RunAfter(0s);
  clk.Advance(0s);
  ASSERT_EQ(rt.Pool(Lane::kMessages).Submit([&] { ++others; }), chans::Status::kOk);
  ASSERT_EQ(rt.Pool(Lane::kValidations).Submit([&] { ++others; }), chans::Status::kOk);
  EXPECT_TRUE(PollUntil([&] { return others == 3; }));
  EXPECT_EQ(blocked, 100);  // all still waiting

  release.Close();
  EXPECT_TRUE(PollUntil([&] {
    for (auto& j : jobs) {
      if (j.Runs() != 1) return false;
    }
    return true;
  }));
  rt.RequestStop();
  rt.Join();
  EXPECT_EQ(rt.Pool(Lane::kJobs).workers(), 0u);
}

// A bounded join joins what has ended and leaves what no stop reaches (a task and a job run that
// wait on something else), saying so; a later join takes them once they end.
TEST(Runtime, ABoundedJoinLeavesWhatDoesNotEndAndSaysSo) {
  Runtime rt(clock::Default());
  chans::Channel<char> release(0);
  std::atomic<bool> in_run{false};
  rt.Go("wedged", [&](std::stop_token) {
    (void)release.Receive();
    return ErrMsg();
  });
  rt.Go("stops", [&](std::stop_token stop) {
    (void)clock::Default().SleepFor(24h, stop);
    return ErrMsg();
  });
  Item job = rt.NewItem(
      "job",
      [&](std::stop_token) {
        in_run = true;
        (void)release.Receive();
      },
      Lane::kJobs);
  job.RunAfter(0s);
  ASSERT_TRUE(PollUntil([&] { return in_run.load(); }));
  rt.RequestStop();
  // The task that heeds the stop ends on its own time; only the wedged one is left to the bound.
  ASSERT_TRUE(PollUntil([&] { return rt.Running() == 1u; }));
  EXPECT_FALSE(rt.Join(100ms));
  EXPECT_EQ(rt.Running(), 1u);  // the one that stopped is joined
  EXPECT_EQ(rt.Pool(Lane::kJobs).workers(), 1u);
  release.Close();
  EXPECT_TRUE(rt.Join(10s));
  EXPECT_EQ(rt.Running(), 0u);
  EXPECT_EQ(rt.Pool(Lane::kJobs).workers(), 0u);
}

TEST(Runtime, AnInboxWakesItsReaderForEveryValueInOrder) {
  FakeClock clk;
  Runtime rt(clk, 2, 8);
  Inbox<int> inbox(2);
  ASSERT_EQ(inbox.Send(1), chans::Status::kOk);
  std::mutex mu;
  std::vector<int> got;
  chans::Channel<char> gate(0);
  Item reader = rt.NewItem("reader", [&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto v = inbox.TryReceive();
      if (!v) return;
      if (*v == 2) (void)gate.ReceiveFor(10s);  // holds the reader while the inbox fills
      std::lock_guard lock(mu);
      got.push_back(*v);
    }
  });
  inbox.SetReader(reader);
  ASSERT_EQ(inbox.Send(2), chans::Status::kOk);
  ASSERT_TRUE(PollUntil([&] { return inbox.Size() == 0 && reader.Busy(); }));
  ASSERT_EQ(inbox.Send(3), chans::Status::kOk);
  ASSERT_EQ(inbox.Send(4), chans::Status::kOk);
  EXPECT_EQ(inbox.TrySend(5), chans::Status::kWouldBlock);  // full
  std::thread sender([&] { EXPECT_EQ(inbox.Send(5), chans::Status::kOk); });
  gate.Close();
  sender.join();
  EXPECT_TRUE(PollUntil([&] {
    std::lock_guard lock(mu);
    return got.size() == 5;
  }));
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(rt.Running(), 0u);  // no task of its own
  reader.Stop();
}

}  // namespace
}  // namespace library::runtime
