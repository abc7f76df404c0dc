// Waits for a set of tasks to finish: Add before starting each, Done when each ends.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>

#include "library/clock/clock.h"

namespace library::chans {

class WaitGroup {
 public:
  WaitGroup();
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // A count that would go below zero is a caller's bug; it stops at zero (releasing
  // the waiters) instead of breaking later waits.
  void Add(int64_t n = 1);
  void Done() { Add(-1); }
  void Wait();
  // False when st is triggered first.
  bool Wait(std::stop_token st);
  // False when the time limit (measured on clk) passes first.
  bool WaitFor(clock::Duration timeout, clock::Clock& clk);

 private:
  struct State {
    std::mutex mu;
    std::condition_variable_any cv;
    int64_t count = 0;
  };
  std::shared_ptr<State> s_;  // shared with timer callbacks, which may outlive a wait
};

}  // namespace library::chans
