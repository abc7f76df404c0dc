// A queue between threads. Channel<T> is a cheap handle: copies share one channel.
// Capacity 0 is a rendezvous (a send completes only when a receiver takes the value);
// capacity N buffers up to N values in FIFO order. After Close, receivers drain what is
// buffered and then get Status::kClosed; sends fail with Status::kClosed.
//
// A stream of small values (the bytes of a terminal) moves in batches: SendAll queues a run of
// values under one lock and wakes a waiting receiver once, ReceiveSome takes what is queued, up
// to a bound, under one lock; a batch sender that fills the buffer waits for half of it to
// drain.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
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

// What a batch operation gives: how many values it moved, and kOk when it moved any (SendAll:
// all of them), else why it stopped.
struct Batch {
  std::size_t count = 0;
  Status status = Status::kClosed;

  explicit operator bool() const { return count > 0; }
};

template <class T>
class Channel;

namespace internal {

template <class T>
class Receiver;
template <class T>
class SendCase;

template <class T>
struct ChannelState {
  struct RecvEntry {
    std::shared_ptr<Waiter> w;
    int index;
    Receiver<T>* c;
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

  // Batch senders (SendAll) waiting for the buffer to drain to half its capacity.
  std::condition_variable_any room;
  int room_waiters = 0;

  clock::Clock& Clock() const { return clock != nullptr ? *clock : clock::Default(); }

  // Locked, after values left the buffer: wakes the batch senders once half of it is free.
  void TookLocked() {
    if (room_waiters > 0 && buffer.size() <= capacity / 2) room.notify_all();
  }

  // Locked: the value of the first blocked sender that is still waiting, which is woken.
  template <class Take>
  bool TakeSenderLocked(Take&& take);
};

// A receive waiting in a channel: a sender hands it a value, a close ends it.
template <class T>
class Receiver : public Case {
 public:
  explicit Receiver(std::shared_ptr<ChannelState<T>> s) : s_(std::move(s)) {}

  std::mutex& ChannelMutex() override { return s_->mu; }

  void EnqueueLocked(const std::shared_ptr<Waiter>& w, int index) override {
    s_->receivers.push_back({w, index, this});
  }

  void Dequeue(const Waiter* w) override {
    std::lock_guard lk(s_->mu);
    std::erase_if(s_->receivers, [w](const auto& e) { return e.w.get() == w; });
  }

  // Called by a partner holding the channel lock after claiming this case's waiter.
  virtual void Give(T v) = 0;
  virtual void GiveClosed() = 0;

 protected:
  std::shared_ptr<ChannelState<T>> s_;
};

template <class T>
class RecvCase final : public Receiver<T> {
 public:
  explicit RecvCase(std::shared_ptr<ChannelState<T>> s,
                    std::function<void(std::optional<T>)> fn = {})
      : Receiver<T>(std::move(s)), fn_(std::move(fn)) {}

  bool TryLocked() override {
    if (!s_->buffer.empty()) {
      value_ = std::move(s_->buffer.front());
      s_->buffer.pop_front();
      // A sender blocked on the full buffer moves its value in.
      s_->TakeSenderLocked([this](T v) { s_->buffer.push_back(std::move(v)); });
      s_->TookLocked();
      return true;
    }
    if (s_->TakeSenderLocked([this](T v) { value_ = std::move(v); })) return true;
    if (s_->closed) {
      closed_ = true;
      return true;
    }
    return false;
  }

  void Complete() override {
    if (fn_) fn_(std::move(value_));
  }

  void Give(T v) override { value_ = std::move(v); }
  void GiveClosed() override { closed_ = true; }

  Received<T> Result(Status if_empty) {
    if (value_) return {std::move(value_), Status::kOk};
    return {std::nullopt, closed_ ? Status::kClosed : if_empty};
  }

 private:
  using Receiver<T>::s_;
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

template <class T>
template <class Take>
bool ChannelState<T>::TakeSenderLocked(Take&& take) {
  while (!senders.empty()) {
    auto e = std::move(senders.front());
    senders.pop_front();
    if (!e.w->Claim(e.index)) continue;  // it completed elsewhere
    take(e.c->Take());
    e.w->Wake();
    return true;
  }
  return false;
}

// A receive of several values into a caller's span: what is queued, in order, up to the span's
// size, or up to and with the first value equal to last.
template <class T>
class RecvBatchCase final : public Receiver<T> {
 public:
  RecvBatchCase(std::shared_ptr<ChannelState<T>> s, std::span<T> out, const std::optional<T>& last)
      : Receiver<T>(std::move(s)), out_(out), last_(last) {}

  bool TryLocked() override {
    TakeLocked();
    if (n_ > 0) return true;
    if (s_->closed) {
      closed_ = true;
      return true;
    }
    return false;
  }

  void Complete() override {}

  void Give(T v) override {
    given_ = true;
    Put(std::move(v));
  }
  void GiveClosed() override { closed_ = true; }

  // Channel locked: takes what is queued now, as room and the last value allow. The buffered
  // values come first, then those of blocked senders; the senders still blocked then move into
  // the room this made.
  void TakeLocked() {
    if (n_ < out_.size() && !ended_ && !s_->buffer.empty()) {
      // One run out of the buffer: up to the room, and up to and with the last value.
      auto from = s_->buffer.begin();
      auto to = from + static_cast<std::ptrdiff_t>(std::min(out_.size() - n_, s_->buffer.size()));
      if (last_) {
        if (auto at = std::find(from, to, *last_); at != to) {
          to = at + 1;
          ended_ = true;
        }
      }
      n_ = static_cast<std::size_t>(std::move(from, to, out_.begin() + n_) - out_.begin());
      s_->buffer.erase(from, to);
    }
    while (n_ < out_.size() && !ended_ && s_->buffer.empty() &&
           s_->TakeSenderLocked([this](T v) { Put(std::move(v)); })) {
    }
    while (s_->buffer.size() < s_->capacity &&
           s_->TakeSenderLocked([this](T v) { s_->buffer.push_back(std::move(v)); })) {
    }
    s_->TookLocked();
  }

  // A sender handed a value over and there is room for more.
  bool MoreAfterWake() const { return given_ && n_ < out_.size() && !ended_; }

  Batch Result(Status if_empty) const {
    if (n_ > 0) return {n_, Status::kOk};
    return {0, closed_ ? Status::kClosed : if_empty};
  }

 private:
  void Put(T v) {
    if (last_ && v == *last_) ended_ = true;
    out_[n_++] = std::move(v);
  }

  using Receiver<T>::s_;
  std::span<T> out_;
  const std::optional<T>& last_;
  std::size_t n_ = 0;
  bool ended_ = false;
  bool given_ = false;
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

  // Sends every value in order: as many as there is room for under one lock, the first waiting
  // receiver handed the first of them and woken once. When the buffer is full, it waits until
  // receivers have taken half of it (rather than a value at a time: a writer that outpaces its
  // reader is woken once per half a buffer), and goes on. On a rendezvous channel each value
  // waits for its receiver, as with Send. The count says how many were sent before a close or
  // a stop.
  Batch SendAll(std::span<const T> values, std::stop_token st = {}) {
    std::size_t sent = 0;
    std::unique_lock lk(s_->mu);
    while (true) {
      if (s_->closed) return {sent, Status::kClosed};
      while (sent < values.size() && !s_->receivers.empty()) {
        auto e = std::move(s_->receivers.front());
        s_->receivers.pop_front();
        if (!e.w->Claim(e.index)) continue;
        e.c->Give(values[sent++]);
        e.w->Wake();
      }
      // Blocked senders came first.
      if (s_->senders.empty() && s_->buffer.size() < s_->capacity) {
        const std::size_t n = std::min(values.size() - sent, s_->capacity - s_->buffer.size());
        s_->buffer.insert(s_->buffer.end(), values.begin() + sent, values.begin() + sent + n);
        sent += n;
      }
      if (sent == values.size()) return {sent, Status::kOk};
      if (s_->capacity == 0) {
        lk.unlock();
        const Status one = Send(values[sent], st);
        if (one != Status::kOk) return {sent, one};
        ++sent;
        lk.lock();
        continue;
      }
      ++s_->room_waiters;
      const bool room = s_->room.wait(lk, st, [this] {
        return s_->closed || (s_->senders.empty() && s_->buffer.size() <= s_->capacity / 2);
      });
      --s_->room_waiters;
      if (!room) return {sent, Status::kStopped};
    }
  }

  // Receives what is queued into out, in order, under one lock: at least one value (waiting for
  // it like Receive), at most out.size(), and with last given, no value after the first that
  // equals it. A receiver woken by a send takes what was queued meanwhile as well.
  Batch ReceiveSome(std::span<T> out, const std::optional<T>& last = std::nullopt,
                    std::stop_token st = {}) {
    return DoReceiveSome(out, last, false, std::nullopt, std::move(st));
  }
  Batch TryReceiveSome(std::span<T> out, const std::optional<T>& last = std::nullopt) {
    return DoReceiveSome(out, last, true, std::nullopt, {});
  }
  Batch ReceiveSomeFor(std::span<T> out, clock::Duration timeout,
                       const std::optional<T>& last = std::nullopt, std::stop_token st = {}) {
    return DoReceiveSome(out, last, false, timeout, std::move(st));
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
    s_->room.notify_all();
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
  // The clock its timed operations measure on.
  clock::Clock& Clock() const { return s_->Clock(); }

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

  Batch DoReceiveSome(std::span<T> out, const std::optional<T>& last, bool non_blocking,
                      std::optional<clock::Duration> timeout, std::stop_token st) {
    if (out.empty()) return {0, Status::kWouldBlock};
    internal::RecvBatchCase<T> c(s_, out, last);
    internal::Case* cases[] = {&c};
    const int fired = internal::Run(cases, non_blocking, timeout ? &s_->Clock() : nullptr, timeout,
                                    std::move(st));
    if (fired == 0 && c.MoreAfterWake()) {
      // Woken with the one value its sender handed over: what was queued since comes along.
      std::lock_guard lk(s_->mu);
      c.TakeLocked();
    }
    return c.Result(internal::StatusOf(fired, Status::kClosed));
  }

  std::shared_ptr<internal::ChannelState<T>> s_;
};

}  // namespace library::chans
