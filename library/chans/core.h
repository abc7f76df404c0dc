// Machinery shared by channel operations and Select: a waiter that channel operations
// complete from other threads, and the per-operation cases that a select runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>

#include "library/clock/clock.h"

namespace library::chans {

// Outcome of a channel operation.
enum class Status {
  kOk,          // sent or received
  kClosed,      // the channel is closed (and, for receives, drained)
  kWouldBlock,  // a non-blocking operation found no partner or room
  kTimeout,     // the time limit passed first
  kStopped,     // the stop token was triggered first
};

namespace internal {

// One blocked select (or blocking channel operation). Whoever claims it first (a
// partner operation, a close, the timer or the stop token) completes it and wakes it.
struct Waiter {
  std::atomic<int> fired{-1};
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;

  bool Claim(int index) {
    int expected = -1;
    return fired.compare_exchange_strong(expected, index, std::memory_order_acq_rel);
  }
  void Wake() {
    {
      std::lock_guard lk(mu);
      done = true;
    }
    cv.notify_all();
  }
};

// One channel operation of a select. The select locks every channel involved (in
// address order), then asks each case in random order to complete at once; when none
// can, it enqueues the waiter on every channel and sleeps until one claims it.
class Case {
 public:
  virtual ~Case() = default;
  virtual std::mutex& ChannelMutex() = 0;
  // Channel locked: completes the operation now if it can.
  virtual bool TryLocked() = 0;
  // Channel locked: leaves the waiter for a partner to complete.
  virtual void EnqueueLocked(const std::shared_ptr<Waiter>& w, int index) = 0;
  // Removes the waiter's entries (takes the channel lock).
  virtual void Dequeue(const Waiter* w) = 0;
  // Runs the caller's callback, if any, after the select finished.
  virtual void Complete() = 0;
};

inline constexpr int kDefault = -1;
inline constexpr int kTimedOut = -2;
inline constexpr int kStop = -3;

// Runs a select over the cases: the index of the case that completed, or kDefault (none
// ready and non_blocking), kTimedOut or kStop.
int Run(std::span<Case* const> cases, bool non_blocking, clock::Clock* clock,
        std::optional<clock::Duration> timeout, std::stop_token st);

}  // namespace internal
}  // namespace library::chans
