// A queue between threads. Channel<T> is a cheap handle: copies share one channel.
// Capacity 0 is a rendezvous (a send completes only when a receiver takes the value);
// capacity N buffers up to N values in FIFO order. After Close, receivers drain what is
// buffered and then get Status::kClosed; sends fail with Status::kClosed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "library/chans/core.h"
#include "library/clock/clock.h"

namespace library::chans {

// What a receive gives: the value (when status is kOk), or why there is none.
template <class T>
struct Received {
  std::optional<T> value;
  Status status = Status::kClosed;

  explicit operator bool() const { return value.has_value(); }
  T& operator*() { return *value; }
  const T& operator*() const { return *value; }
  T* operator->() { return &*value; }
  const T* operator->() const { return &*value; }
};

template <class T>
class Channel;

namespace internal {

template <class T>
class RecvCase;
template <class T>
class SendCase;

template <class T>
struct ChannelState {
  struct RecvEntry {
    std::shared_ptr<Waiter> w;
    int index;
    RecvCase<T>* c;
  };
  struct SendEntry {
    std::shared_ptr<Waiter> w;
    int index;
    SendCase<T>* c;
  };

  ChannelState(std::size_t cap, clock::Clock* clk) : capacity(cap), clock(clk) {}

  std::mutex mu;
  std::deque<T> buffer;
  const std::size_t capacity;
  clock::Clock* const clock;  // null: the process clock at the time of each call
  bool closed = false;
  std::deque<RecvEntry> receivers;
  std::deque<SendEntry> senders;

  clock::Clock& Clock() const { return clock != nullptr ? *clock : clock::Default(); }
};

template <class T>
class RecvCase final : public Case {
 public:
  explicit RecvCase(std::shared_ptr<ChannelState<T>> s,
                    std::function<void(std::optional<T>)> fn = {})
      : s_(std::move(s)), fn_(std::move(fn)) {}

  std::mutex& ChannelMutex() override { return s_->mu; }

  bool TryLocked() override {
    if (!s_->buffer.empty()) {
      value_ = std::move(s_->buffer.front());
      s_->buffer.pop_front();
      // A sender blocked on the full buffer moves its value in.
      while (!s_->senders.empty()) {
        auto e = std::move(s_->senders.front());
        s_->senders.pop_front();
        if (!e.w->Claim(e.index)) continue;  // it completed elsewhere
        s_->buffer.push_back(e.c->Take());
        e.w->Wake();
        break;
      }
      return true;
    }
    while (!s_->senders.empty()) {
      auto e = std::move(s_->senders.front());
      s_->senders.pop_front();
      if (!e.w->Claim(e.index)) continue;
      value_ = e.c->Take();
      e.w->Wake();
      return true;
    }
    if (s_->closed) {
      closed_ = true;
      return true;
    }
    return false;
  }

  void EnqueueLocked(const std::shared_ptr<Waiter>& w, int index) override {
    s_->receivers.push_back({w, index, this});
  }

  void Dequeue(const Waiter* w) override {
    std::lock_guard lk(s_->mu);
    std::erase_if(s_->receivers, [w](const auto& e) { return e.w.get() == w; });
  }

  void Complete() override {
    if (fn_) fn_(std::move(value_));
  }

  // Called by a partner holding the channel lock after claiming this case's waiter.
  void Give(T v) { value_ = std::move(v); }
  void GiveClosed() { closed_ = true; }

  Received<T> Result(Status if_empty) {
    if (value_) return {std::move(value_), Status::kOk};
    return {std::nullopt, closed_ ? Status::kClosed : if_empty};
  }

 private:
  std::shared_ptr<ChannelState<T>> s_;
  std::function<void(std::optional<T>)> fn_;
  std::optional<T> value_;
  bool closed_ = false;
};

template <class T>
class SendCase final : public Case {
 public:
  SendCase(std::shared_ptr<ChannelState<T>> s, T value, std::function<void(bool)> fn = {})
      : s_(std::move(s)), value_(std::move(value)), fn_(std::move(fn)) {}

  std::mutex& ChannelMutex() override { return s_->mu; }

  bool TryLocked() override {
    if (s_->closed) {
      closed_ = true;
      return true;
    }
    while (!s_->receivers.empty()) {
      auto e = std::move(s_->receivers.front());
      s_->receivers.pop_front();
      if (!e.w->Claim(e.index)) continue;
      e.c->Give(Take());
      e.w->Wake();
      return true;
    }
    if (s_->buffer.size() < s_->capacity) {
      s_->buffer.push_back(Take());
      return true;
    }
    return false;
  }

  void EnqueueLocked(const std::shared_ptr<Waiter>& w, int index) override {
    s_->senders.push_back({w, index, this});
  }

  void Dequeue(const Waiter* w) override {
    std::lock_guard lk(s_->mu);
    std::erase_if(s_->senders, [w](const auto& e) { return e.w.get() == w; });
  }

  void Complete() override {
    if (fn_) fn_(sent_);
  }

  T Take() {
    sent_ = true;
    T v = std::move(*value_);
    value_.reset();
    return v;
  }
  void GiveClosed() { closed_ = true; }

  Status Result(Status if_pending) const {
    if (sent_) return Status::kOk;
    return closed_ ? Status::kClosed : if_pending;
  }

 private:
  std::shared_ptr<ChannelState<T>> s_;
  std::optional<T> value_;
  std::function<void(bool)> fn_;
  bool sent_ = false;
  bool closed_ = false;
};

inline Status StatusOf(int fired, Status not_fired) {
  switch (fired) {
    case kDefault:
      return Status::kWouldBlock;
    case kTimedOut:
      return Status::kTimeout;
    case kStop:
      return Status::kStopped;
    default:
      return not_fired;
  }
}

}  // namespace internal

template <class T>
class Channel {
 public:
  // Timed operations measure on clk (null: the process clock, see clock::Default).
  explicit Channel(std::size_t capacity = 0, clock::Clock* clk = nullptr)
      : s_(std::make_shared<internal::ChannelState<T>>(capacity, clk)) {}

  Status Send(T value, std::stop_token st = {}) {
    return DoSend(std::move(value), false, std::nullopt, std::move(st));
  }
  Status TrySend(T value) { return DoSend(std::move(value), true, std::nullopt, {}); }
  Status SendFor(T value, clock::Duration timeout, std::stop_token st = {}) {
    return DoSend(std::move(value), false, timeout, std::move(st));
  }

  Received<T> Receive(std::stop_token st = {}) {
    return DoReceive(false, std::nullopt, std::move(st));
  }
  Received<T> TryReceive() { return DoReceive(true, std::nullopt, {}); }
  Received<T> ReceiveFor(clock::Duration timeout, std::stop_token st = {}) {
    return DoReceive(false, timeout, std::move(st));
  }

  // Idempotent. Blocked receivers get kClosed; blocked senders fail with kClosed.
  void Close() {
    std::lock_guard lk(s_->mu);
    if (s_->closed) return;
    s_->closed = true;
    for (auto& e : s_->receivers) {
      if (!e.w->Claim(e.index)) continue;
      e.c->GiveClosed();
      e.w->Wake();
    }
    for (auto& e : s_->senders) {
      if (!e.w->Claim(e.index)) continue;
      e.c->GiveClosed();
      e.w->Wake();
    }
    s_->receivers.clear();
    s_->senders.clear();
  }

  bool Closed() const {
    std::lock_guard lk(s_->mu);
    return s_->closed;
  }
  std::size_t Size() const {
    std::lock_guard lk(s_->mu);
    return s_->buffer.size();
  }
  std::size_t Capacity() const { return s_->capacity; }

  bool operator==(const Channel& o) const { return s_ == o.s_; }

 private:
  friend class Select;

  Status DoSend(T value, bool non_blocking, std::optional<clock::Duration> timeout,
                std::stop_token st) {
    internal::SendCase<T> c(s_, std::move(value));
    internal::Case* cases[] = {&c};
    const int fired = internal::Run(cases, non_blocking, timeout ? &s_->Clock() : nullptr, timeout,
                                    std::move(st));
    return c.Result(internal::StatusOf(fired, Status::kClosed));
  }

  Received<T> DoReceive(bool non_blocking, std::optional<clock::Duration> timeout,
                        std::stop_token st) {
    internal::RecvCase<T> c(s_);
    internal::Case* cases[] = {&c};
    const int fired = internal::Run(cases, non_blocking, timeout ? &s_->Clock() : nullptr, timeout,
                                    std::move(st));
    return c.Result(internal::StatusOf(fired, Status::kClosed));
  }

  std::shared_ptr<internal::ChannelState<T>> s_;
};

}  // namespace library::chans
