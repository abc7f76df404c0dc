// An injectable source of time: wall clock, monotonic clock, sleeps and timers. Code that
// waits or schedules takes a Clock (or uses Default()), so that tests drive it with a
// FakeClock in virtual time instead of sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "library/clock/time.h"
#include "library/runtime/watch/watch.h"

namespace library::clock {

using SteadyTime = std::chrono::steady_clock::time_point;

namespace internal {
class TimerQueue;
struct TimerEntry;
}  // namespace internal

// Handle to a scheduled callback. Copies refer to the same timer; dropping every handle
// leaves the timer scheduled. A default-constructed handle refers to nothing.
class Timer {
 public:
  Timer() = default;

  // Cancels the timer. True when it was still pending (the callback will not run); false
  // when it had fired or was stopped already. A callback already running is not waited for.
  bool Stop();
  // Schedules the timer again, d from now. True when it was still pending.
  bool Reset(Duration d);

  // For timers made by NewTimer: blocks until the timer fires. False when the stop token
  // is triggered first or the handle has no such timer.
  bool Wait(std::stop_token st = {}) const;
  // For timers made by NewTimer: whether it has fired (since the last Reset).
  bool Fired() const;

 private:
  friend class Clock;
  friend class internal::TimerQueue;
  struct Signal;
  std::shared_ptr<internal::TimerQueue> queue_;
  std::shared_ptr<internal::TimerEntry> entry_;
  std::shared_ptr<Signal> signal_;
};

class Clock {
 public:
  virtual ~Clock() = default;

  virtual Time Now() = 0;           // wall clock, in the host zone
  virtual SteadyTime Steady() = 0;  // monotonic
  // Sleeps for d. False when the stop token ends the sleep early.
  virtual bool SleepFor(Duration d, std::stop_token st = {}) = 0;
  // Runs fn once, d from now. fn runs on the clock's timer thread (the process's watching thread;
  // a FakeClock runs it inside Advance): keep it short and hand longer work to a task.
  virtual Timer AfterFunc(Duration d, std::function<void()> fn) = 0;

  // A timer to wait on: Timer::Wait blocks until it fires.
  Timer NewTimer(Duration d);
};

// The host's clocks. Timers run on the process's watching thread (library/runtime/watch), woken
// by an alarm that the clock sets to its earliest timer from the first timer on; none runs once
// the clock is destroyed, except one already running.
class RealClock final : public Clock {
 public:
  RealClock();
  ~RealClock() override;

  Time Now() override;
  SteadyTime Steady() override;
  bool SleepFor(Duration d, std::stop_token st = {}) override;
  Timer AfterFunc(Duration d, std::function<void()> fn) override;

 private:
  void StartTimerTask();

  std::shared_ptr<internal::TimerQueue> queue_;
  std::mutex alarm_mu_;
  std::unique_ptr<library::runtime::watch::Alarm> alarm_;
};

// Virtual time for tests. Time moves only through Advance, which fires due timers and
// wakes sleepers in order of their due times, moving the clock to each due time in turn.
class FakeClock final : public Clock {
 public:
  // Starts at 2024-01-01 00:00:00 UTC unless told otherwise.
  explicit FakeClock(Time start = Time::FromUnix(1704067200, 0));
  ~FakeClock() override;

  Time Now() override;
  SteadyTime Steady() override;
  bool SleepFor(Duration d, std::stop_token st = {}) override;
  Timer AfterFunc(Duration d, std::function<void()> fn) override;

  // Moves time forward by d (Advance(0) fires what is due now). Callbacks run on the
  // calling thread; timers they schedule within the window fire in the same call.
  void Advance(Duration d);
  // Pending sleepers and timers.
  std::size_t Waiters();
  // Blocks until at least n sleepers and timers are pending. False if that does not
  // happen within the real-time limit, which only guards a broken test from hanging.
  bool BlockUntilWaiters(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  Time start_;
  SteadyTime base_;
  std::shared_ptr<internal::TimerQueue> queue_;
  std::mutex advance_mu_;  // one Advance at a time
};

// The process-wide clock: a RealClock unless a test installed another.
Clock& Default();
// The host's clock that Default gives when nothing is installed; for tasks that outlive a
// test's clock unless they are given one.
Clock& Real();
// Installs c as the process clock (nullptr restores the real one). The caller keeps c
// alive while it is installed.
void SetDefault(Clock* c);

}  // namespace library::clock
