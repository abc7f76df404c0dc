#include "library/ratelimit/burst.h"

#include <mutex>
#include <utility>

namespace library::ratelimit {

struct Burst::State {
  std::size_t burst;
  clock::Duration window;
  clock::Clock* clk;
  OnQuiet on_quiet;

  std::mutex mu;
  bool open = false;  // a window is open
  clock::SteadyTime opened{};
  std::size_t passed = 0;     // in the open window
  std::uint64_t dropped = 0;  // not reported yet
  clock::Timer timer;         // armed at the first event held back in a window

  clock::Clock& Clk() { return clk != nullptr ? *clk : clock::Default(); }
};

Burst::Burst(std::size_t burst, clock::Duration window, clock::Clock* clk, OnQuiet on_quiet)
    : state_(std::make_shared<State>()) {
  state_->burst = burst;
  state_->window = window;
  state_->clk = clk;
  state_->on_quiet = std::move(on_quiet);
}

Burst::~Burst() {
  std::lock_guard lock(state_->mu);
  state_->timer.Stop();
}

Burst::Admit Burst::Take() {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  const clock::SteadyTime now = s.Clk().Steady();
  Admit a;
  if (!s.open || now - s.opened >= s.window) {
    s.open = true;
    s.opened = now;
    s.passed = 0;
    a.dropped = std::exchange(s.dropped, 0);
    s.timer.Stop();
  }
  if (s.passed < s.burst) {
    ++s.passed;
    a.pass = true;
    return a;
  }
  if (s.dropped++ == 0 && s.on_quiet) {
    // The report of the window, when no event passes after it.
    std::weak_ptr<State> weak = state_;
    s.timer.Stop();
    s.timer = s.Clk().AfterFunc(s.window - (now - s.opened), [weak] {
      auto st = weak.lock();
      if (!st) return;
      std::uint64_t n;
      {
        std::lock_guard l(st->mu);
        n = std::exchange(st->dropped, 0);
      }
      if (n > 0) st->on_quiet(n);
    });
  }
  return a;
}

std::uint64_t Burst::TakeDropped() {
  std::lock_guard lock(state_->mu);
  return std::exchange(state_->dropped, 0);
}

}  // namespace library::ratelimit
