// Bounds a stream of events of one kind (the log lines written for one kind of outside input):
// up to `burst` events pass in each window, which opens at the first event after the last one
// closed; the others are held back and counted. The count is reported once: with the first
// event that passes after them, or, when none comes, by a timer at the end of their window.
//
//   static library::ratelimit::Burst lines(10, std::chrono::minutes(1), nullptr,
//                                          [](std::uint64_t n) { say(n, "lines dropped"); });
//   auto a = lines.Take();
//   if (a.dropped > 0) say(a.dropped, "lines dropped");
//   if (a.pass) write(line);
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "library/clock/clock.h"

namespace library::ratelimit {

class Burst {
 public:
  // Called with the count held back when the window of the events held back ends and nothing
  // has reported them; it runs on the clock's timer task (keep it short). May be empty.
  using OnQuiet = std::function<void(std::uint64_t dropped)>;

  // The window is measured on clk, or on the process clock when clk is null.
  Burst(std::size_t burst, clock::Duration window, clock::Clock* clk = nullptr,
        OnQuiet on_quiet = nullptr);
  // A pending report is dropped with it.
  ~Burst();
  Burst(const Burst&) = delete;
  Burst& operator=(const Burst&) = delete;

  struct Admit {
    bool pass = false;          // the event may go on
    std::uint64_t dropped = 0;  // events held back before this one, now to be reported
  };
  // Takes one event (from any thread).
  Admit Take();
  // The events held back and not reported yet, now reported by the caller.
  std::uint64_t TakeDropped();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace library::ratelimit
