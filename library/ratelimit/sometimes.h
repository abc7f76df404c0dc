// Runs an action at most once per interval: the first call always runs it, later calls only
// once the interval has passed since the last run. Calls from several threads are serialised.
//
//   static library::ratelimit::Sometimes limiter(std::chrono::minutes(5));
//   limiter.Do([&] { report(err); });
#pragma once

#include <functional>
#include <mutex>

#include "library/clock/clock.h"

namespace library::ratelimit {

class Sometimes {
 public:
  // The interval is measured on clk, or on the process clock at each call when clk is null.
  explicit Sometimes(clock::Duration interval, clock::Clock* clk = nullptr)
      : interval_(interval), clock_(clk) {}

  // Runs f (on the calling thread) when it is due; true when it ran.
  bool Do(const std::function<void()>& f);
  // Forgets the last run, so that the next call runs (tests).
  void Reset();

 private:
  const clock::Duration interval_;
  clock::Clock* const clock_;
  std::mutex mu_;
  bool ran_ = false;
  clock::SteadyTime last_{};
};

}  // namespace library::ratelimit
