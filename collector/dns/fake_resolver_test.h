// A scripted resolver and a driver that runs virtual time for look-ups, for the DNS tests.
#pragma once

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "collector/dns/dns.h"
#include "library/clock/clock.h"
#include "library/errors/errors.h"
#include "library/errors/mark.h"

namespace collector::dns::testing {

// Gives its answers in turn; after the last, the last again.
class ScriptedResolver : public Resolver {
 public:
  explicit ScriptedResolver(std::vector<Answer> answers) : answers_(std::move(answers)) {}
  Answer Resolve(const Context&, const std::string& name) override {
    std::lock_guard lock(mu_);
    names_.push_back(name);
    return answers_[std::min(calls_++, answers_.size() - 1)];
  }
  // Replaces the script and starts it again.
  void Script(std::vector<Answer> answers) {
    std::lock_guard lock(mu_);
    answers_ = std::move(answers);
    calls_ = 0;
    names_.clear();
  }
  std::size_t Calls() {
    std::lock_guard lock(mu_);
    return names_.size();
  }
  std::vector<std::string> Names() {
    std::lock_guard lock(mu_);
    return names_;
  }

 private:
  std::mutex mu_;
  std::vector<Answer> answers_;
  std::size_t calls_ = 0;
  std::vector<std::string> names_;
};

inline Answer Addrs(std::vector<std::string> addrs) {
  Answer a;
  a.addrs = std::move(addrs);
  return a;
}
inline Answer Timeout(const std::string& name) {
  Answer a;
  a.err = library::errors::Errorf("lookup %s: i/o timeout", name);
  a.timeout = true;
  return a;
}
inline Answer NoSuchHost(const std::string& name) {
  Answer a;
  a.err = library::errors::Mark(library::errors::Errorf("lookup %s: %s", name, kNoSuchHost),
                                ErrNoSuchHost());
  return a;
}

// Runs fn on a task of its own and moves the fake clock on by step whenever something sleeps on
// it, until fn has returned.
template <class F>
auto RunInVirtualTime(library::clock::FakeClock& clock, F&& fn,
                      library::clock::Duration step = kLookupSpacing) {
  auto fut = std::async(std::launch::async, std::forward<F>(fn));
  while (fut.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    if (clock.BlockUntilWaiters(1, std::chrono::milliseconds(20))) clock.Advance(step);
  }
  return fut.get();
}

}  // namespace collector::dns::testing
