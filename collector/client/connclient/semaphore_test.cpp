#include "collector/client/connclient/semaphore.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "internal/messagetypes/device/device.h"
#include "internal/tolmapi/tolmapi.h"
#include "library/clock/clock.h"

namespace collector::client::connclient {
namespace {

using namespace std::chrono_literals;
namespace tolmapi = internal::tolmapi;

constexpr char kHost[] = "10.0.0.7";

Context Trace(const std::string& id) { return tolmapi::WithTraceID(Context(), id); }
Context Automation(const std::string& id) {
  return tolmapi::WithAutomationExecuteNum(Trace(id), "1");
}

// Every wait runs in virtual time.
class SemaphoreTest : public ::testing::Test {
 protected:
  void SetUp() override { library::clock::SetDefault(&clock_); }
  void TearDown() override { library::clock::SetDefault(nullptr); }

  AcquireResult Acquire(const Context& ctx, int64_t limit = 5, bool automation = false) {
    return registry_.AcquireDeviceSemaphore(ctx, kHost, limit, 2min, automation);
  }
  // An acquisition on a task of its own, once it waits.
  std::future<AcquireResult> Waiting(const Context& ctx, bool automation = false) {
    const auto before = clock_.Waiters();
    auto f = std::async(std::launch::async, [=, this] { return Acquire(ctx, 5, automation); });
    if (!automation) {
      EXPECT_TRUE(clock_.BlockUntilWaiters(before + 1));
    }
    return f;
  }
  static bool Ready(std::future<AcquireResult>& f) {
    return f.wait_for(0s) == std::future_status::ready;
  }

  library::clock::FakeClock clock_;
  ClientDeviceConnSemaphore registry_;
};

TEST_F(SemaphoreTest, ZeroMeansNoLimitAndOtherTextsTheDefault) {
  internal::messagetypes::device::DeviceConfig dev;
  dev.Properties["maxconnections"] = "0";
  for (int i = 0; i < 20; ++i) {
    auto r = Acquire(Trace("t"), dev.GetMaxConnections());
    EXPECT_EQ(r.semaphore, nullptr);
    EXPECT_EQ(r.err, nullptr);
  }
  EXPECT_EQ(registry_.Lookup(kHost), nullptr);

  dev.Properties["maxconnections"] = "abc";
  auto r = Acquire(Trace("t"), dev.GetMaxConnections());
  ASSERT_NE(r.semaphore, nullptr);
  EXPECT_EQ(r.semaphore->MaxConn, 5);
  // A negative limit could never be passed: it counts as the default.
  auto neg = registry_.AcquireDeviceSemaphore(Trace("n"), "10.0.0.8", -1, 2min, false);
  ASSERT_EQ(neg.err, nullptr);
  EXPECT_EQ(neg.semaphore->MaxConn, 5);
}

TEST_F(SemaphoreTest, SixthConnectionFailsAfterTheWaitLimitWithTheHoldersTraceIDs) {
  std::vector<std::shared_ptr<DeviceConnSemaphore>> held;
  for (int i = 1; i <= 5; ++i) {
    auto r = Acquire(Trace("t" + std::to_string(i)));
    ASSERT_EQ(r.err, nullptr);
    held.push_back(r.semaphore);
  }
  EXPECT_EQ(held[0]->Current.load(), 5);

  auto sixth = Waiting(Trace("t6"));
  clock_.Advance(119s);
  EXPECT_FALSE(Ready(sixth));
  clock_.Advance(1s);
  auto r = sixth.get();
  ASSERT_NE(r.err, nullptr);
  EXPECT_EQ(r.semaphore, held[0]);  // the record comes back with the error
  EXPECT_EQ(r.err->Error(),
            "error on deviceSemaphore acquire - Timeout:2m0s MaxConn:5 Current:5 "
            "TraceIDs:map[t1:10.0.0.7 t2:10.0.0.7 t3:10.0.0.7 t4:10.0.0.7 t5:10.0.0.7]: "
            "context deadline exceeded");
  EXPECT_EQ(held[0]->Current.load(), 5);
  EXPECT_EQ(registry_.LockedTraceIDs(*held[0]).count("t6"), 0u);
}

TEST_F(SemaphoreTest, ReleaseHandsTheSlotToAWaiter) {
  std::shared_ptr<DeviceConnSemaphore> sem;
  for (int i = 1; i <= 5; ++i) sem = Acquire(Trace("t" + std::to_string(i))).semaphore;
  auto sixth = Waiting(Trace("t6"));
  registry_.ReleaseDeviceSemaphore(Trace("t2"), sem, false);
  auto r = sixth.get();
  ASSERT_EQ(r.err, nullptr);
  EXPECT_EQ(sem->Current.load(), 5);
  auto ids = registry_.LockedTraceIDs(*sem);
  EXPECT_EQ(ids.count("t2"), 0u);
  EXPECT_EQ(ids.count("t6"), 1u);

  for (const char* id : {"t1", "t3", "t4", "t5", "t6"}) {
    registry_.ReleaseDeviceSemaphore(Trace(id), sem, false);
  }
  EXPECT_EQ(sem->Current.load(), 0);
  // A release with nothing held gives nothing back.
  registry_.ReleaseDeviceSemaphore(Trace("t1"), sem, false);
  EXPECT_EQ(sem->Current.load(), 0);
  registry_.ReleaseDeviceSemaphore(Trace("t1"), nullptr, false);
}

TEST_F(SemaphoreTest, CancellationFreesTheWaiter) {
  std::shared_ptr<DeviceConnSemaphore> sem;
  for (int i = 1; i <= 5; ++i) sem = Acquire(Trace("t" + std::to_string(i))).semaphore;

  auto [ctx, cancel] = tolmapi::WithCancel(Trace("t6"));
  auto sixth = Waiting(ctx);
  cancel();
  auto r = sixth.get();  // no time has passed on the clock
  ASSERT_NE(r.err, nullptr);
  EXPECT_TRUE(library::errors::Is(r.err, tolmapi::ErrCanceled()));
  EXPECT_NE(r.err->Error().find("error on deviceSemaphore acquire - Timeout:2m0s MaxConn:5 "
                                "Current:5"),
            std::string::npos);
  EXPECT_EQ(sem->Current.load(), 5);

  // A request whose deadline comes before the wait limit stops waiting then.
  auto [short_ctx, stop] = tolmapi::WithTimeout(Trace("t7"), 10s);
  auto seventh = Waiting(short_ctx);
  clock_.Advance(10s);
  r = seventh.get();
  EXPECT_TRUE(library::errors::Is(r.err, tolmapi::ErrDeadlineExceeded()));
  stop();
}

TEST_F(SemaphoreTest, AutomationConnectionsRunOneAfterAnotherAndWithoutASlotWhenFull) {
  auto first = Acquire(Automation("a1"), 5, true);
  ASSERT_EQ(first.err, nullptr);
  auto sem = first.semaphore;
  EXPECT_EQ(sem->Current.load(), 1);
  EXPECT_FALSE(sem->AutomationPreempted.load());

  // The second waits however long the first stays open: an hour passes without effect.
  auto second = std::async(std::launch::async, [&] { return Acquire(Automation("a2"), 5, true); });
  clock_.Advance(1h);
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  // Ordinary connections fill the remaining slots meanwhile.
  for (int i = 1; i <= 4; ++i) ASSERT_EQ(Acquire(Trace("t" + std::to_string(i))).err, nullptr);
  EXPECT_EQ(sem->Current.load(), 5);
  registry_.ReleaseDeviceSemaphore(Automation("a1"), sem, true);

  // The first gave its slot back: the second automation takes it (it may have done so before
  // this task looks). Then a third, with none free, runs anyway, without one.
  ASSERT_EQ(second.get().err, nullptr);
  EXPECT_FALSE(sem->AutomationPreempted.load());
  EXPECT_EQ(sem->Current.load(), 5);
  registry_.ReleaseDeviceSemaphore(Automation("a2"), sem, true);
  ASSERT_EQ(Acquire(Trace("t5")).err, nullptr);
  auto third = Acquire(Automation("a3"), 5, true);
  ASSERT_EQ(third.err, nullptr);
  EXPECT_TRUE(sem->AutomationPreempted.load());
  EXPECT_EQ(sem->Current.load(), 5);
  registry_.ReleaseDeviceSemaphore(Automation("a3"), sem, true);
  EXPECT_FALSE(sem->AutomationPreempted.load());
  EXPECT_EQ(sem->Current.load(), 5);  // it had no slot to give back

  // An automation waiting behind another ends when its request does.
  ASSERT_EQ(Acquire(Automation("a4"), 5, true).err, nullptr);
  auto [ctx, cancel] = tolmapi::WithCancel(Automation("a5"));
  auto fifth = std::async(std::launch::async, [&] { return Acquire(ctx, 5, true); });
  cancel();
  EXPECT_TRUE(library::errors::Is(fifth.get().err, tolmapi::ErrCanceled()));
}

TEST_F(SemaphoreTest, TheFirstConnectionFixesTheLimitAndAHostHasOneRecord) {
  auto first = Acquire(Trace("t1"), 3);
  auto later = Acquire(Trace("t2"), 5);
  EXPECT_EQ(first.semaphore, later.semaphore);
  EXPECT_EQ(later.semaphore->MaxConn, 3);

  // Tasks that reach a new host together share one record.
  std::vector<std::future<AcquireResult>> racers;
  for (int i = 0; i < 8; ++i) {
    racers.push_back(std::async(std::launch::async, [this, i] {
      return registry_.AcquireDeviceSemaphore(Trace("r" + std::to_string(i)), "10.9.9.9", 8, 2min,
                                              false);
    }));
  }
  for (auto& r : racers) {
    auto got = r.get();
    ASSERT_EQ(got.err, nullptr);
    EXPECT_EQ(got.semaphore, registry_.Lookup("10.9.9.9"));
  }
  auto record = registry_.Lookup("10.9.9.9");
  EXPECT_EQ(record->Current.load(), 8);
  EXPECT_EQ(registry_.LockedTraceIDs(*record).size(), 8u);

  // The two protocols' registries are separate and made once.
  EXPECT_NE(&SSHDeviceConnSemaphore(), &TelnetDeviceConnSemaphore());
  EXPECT_EQ(&SSHDeviceConnSemaphore(), &SSHDeviceConnSemaphore());
  EXPECT_TRUE(IsAutomation(Automation("x")));
  EXPECT_FALSE(IsAutomation(Trace("x")));
}

}  // namespace
}  // namespace collector::client::connclient
