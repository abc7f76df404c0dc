// Circuit breakers: a call path that keeps failing is refused at once for a while instead of
// making every caller wait for the same failure.
//
// A breaker is closed at first and lets every call through. After `failures` consecutive
// failed calls it opens and refuses calls with ErrOpen() for `cooldown`. Then it is half-open:
// one call goes through as a probe while the others are still refused; a probe that succeeds
// closes the breaker, one that fails opens it for another cooldown.
//
//   circuit::Panel panel({.failures = 5, .cooldown = std::chrono::seconds(30)}, clock);
//   auto err = panel.Get("_default").Run([&] { return Send(request); });
//
// Time is read from the injected clock, so tests move it with a FakeClock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "library/clock/clock.h"
#include "library/errors/errors.h"

namespace library::circuit {

struct Settings {
  int failures = 5;                                     // consecutive failures that open it
  clock::Duration cooldown = std::chrono::seconds(30);  // how long it stays open
};

enum class State { kClosed, kOpen, kHalfOpen };

// The text of the refusal; compare with errors::Is.
inline constexpr std::string_view kOpenText = "circuit breaker is open";
const errors::PlainErr& ErrOpen();

class Breaker {
 public:
  Breaker(std::string name, Settings settings, clock::Clock& clock);
  Breaker(const Breaker&) = delete;
  Breaker& operator=(const Breaker&) = delete;

  // Runs call unless the breaker refuses it; an error from call counts as a failure. A
  // refusal is an error-level error wrapping ErrOpen(), naming the breaker.
  [[nodiscard]] errors::ErrMsg Run(const std::function<errors::ErrMsg()>& call);

  // The state now (an open breaker whose cooldown is over reads as half-open).
  State GetState();
  const std::string& Name() const { return name_; }

 private:
  // Lets a call through (true) or refuses it.
  bool Allow();
  void Done(bool failed);

  const std::string name_;
  const Settings settings_;
  clock::Clock& clock_;
  std::mutex mu_;
  State state_ = State::kClosed;
  int consecutive_ = 0;
  clock::SteadyTime open_until_{};
  bool probing_ = false;  // a half-open probe is under way
};

// Breakers by name, each made with the panel's settings on first use and kept for the life of
// the panel.
class Panel {
 public:
  Panel(Settings settings, clock::Clock& clock);

  Breaker& Get(const std::string& name);

 private:
  const Settings settings_;
  clock::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<Breaker>> breakers_;
};

}  // namespace library::circuit
