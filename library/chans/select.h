// Waits on several channel operations at once, plus an optional time limit, stop token
// or default, and runs the callback of the one that completed:
//
//   int fired = Select()
//                   .Recv(jobs, [&](std::optional<Job> j) { ... })  // nullopt: closed
//                   .Send(out, item, [&](bool sent) { ... })        // false: closed
//                   .After(clock, std::chrono::seconds(1), [&] { ... })
//                   .OnStop(stop_token)
//                   .Wait();
//
// Wait returns the index of the completed case in the order the cases were added
// (After, OnStop and Default count as cases). When several are ready one is picked at
// random, so none starves. A select is run once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <vector>

#include "library/chans/channel.h"
#include "library/chans/core.h"
#include "library/clock/clock.h"

namespace library::chans {

class Select {
 public:
  template <class T>
  Select& Recv(Channel<T>& ch,
               std::type_identity_t<std::function<void(std::optional<T>)>> fn = {}) {
    Add(std::make_unique<internal::RecvCase<T>>(ch.s_, std::move(fn)));
    return *this;
  }

  template <class T>
  Select& Send(Channel<T>& ch, std::type_identity_t<T> value, std::function<void(bool)> fn = {}) {
    Add(std::make_unique<internal::SendCase<T>>(ch.s_, std::move(value), std::move(fn)));
    return *this;
  }

  // Fires when d passes on clk with nothing else completed (at once when d <= 0).
  Select& After(clock::Clock& clk, clock::Duration d, std::function<void()> fn = {}) {
    clock_ = &clk;
    timeout_ = d;
    after_ = {next_++, std::move(fn)};
    return *this;
  }

  Select& OnStop(std::stop_token st, std::function<void()> fn = {}) {
    stop_token_ = std::move(st);
    stop_ = {next_++, std::move(fn)};
    return *this;
  }

  // Fires when nothing is ready: the select does not block.
  Select& Default(std::function<void()> fn = {}) {
    default_ = {next_++, std::move(fn)};
    return *this;
  }

  int Wait() {
    std::vector<internal::Case*> raw;
    raw.reserve(cases_.size());
    for (auto& c : cases_) raw.push_back(c.get());
    const int fired = internal::Run(raw, default_.index >= 0, clock_, timeout_, stop_token_);
    Special* special = fired == internal::kDefault    ? &default_
                       : fired == internal::kTimedOut ? &after_
                       : fired == internal::kStop     ? &stop_
                                                      : nullptr;
    if (special == nullptr) {
      cases_[fired]->Complete();
      return indexes_[fired];
    }
    if (special->fn) special->fn();
    return special->index;
  }

 private:
  struct Special {
    int index = -1;
    std::function<void()> fn;
  };

  void Add(std::unique_ptr<internal::Case> c) {
    cases_.push_back(std::move(c));
    indexes_.push_back(next_++);
  }

  std::vector<std::unique_ptr<internal::Case>> cases_;
  std::vector<int> indexes_;
  int next_ = 0;
  clock::Clock* clock_ = nullptr;
  std::optional<clock::Duration> timeout_;
  std::stop_token stop_token_;
  Special after_, stop_, default_;
};

}  // namespace library::chans
