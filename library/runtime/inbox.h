// A bounded queue read by an item of the runtime instead of a thread. Every value sent wakes the
// reader (Item::Wake), and the reader's run takes what is queued and returns:
//
//   runtime::Inbox<Request> inbox(20);
//   runtime::Item reader = rt.NewItem("intake", [&](std::stop_token stop) {
//     inbox.Drain(stop, [](Request req) { Handle(std::move(req)); });  // idle until the next send
//   });
//   inbox.SetReader(reader);
//   inbox.Send(req, stop);  // waits while the inbox is full, as on a channel
//
// The values keep their order and the bound, and senders wait while it is full, as on a channel
// (it is one underneath). A value sent before the reader is set waits for it.
#pragma once

#include <cstddef>
#include <mutex>
#include <stop_token>
#include <utility>

#include "library/chans/channel.h"
#include "library/runtime/runtime.h"

namespace library::runtime {

template <class T>
class Inbox {
 public:
  // Timed operations of the channel underneath measure on clk (null: the process clock).
  explicit Inbox(std::size_t capacity, clock::Clock* clk = nullptr) : ch_(capacity, clk) {}
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  // Queues value, waiting while the inbox is full; kStopped when st is triggered first.
  chans::Status Send(T value, std::stop_token st = {}) {
    return Woke(ch_.Send(std::move(value), std::move(st)));
  }
  // Queues value when there is room: kWouldBlock when the inbox is full.
  chans::Status TrySend(T value) { return Woke(ch_.TrySend(std::move(value))); }
  // The oldest value queued (a sender waiting on the full inbox then moves its value in).
  chans::Received<T> TryReceive() { return ch_.TryReceive(); }

  // A reader's run: hands each queued value to handle, oldest first, until the inbox is empty
  // (the next send wakes the reader again) or stop is triggered.
  template <class Handle>
  void Drain(const std::stop_token& stop, Handle&& handle) {
    while (!stop.stop_requested()) {
      auto got = TryReceive();
      if (!got) return;
      handle(std::move(*got));
    }
  }

  std::size_t Size() const { return ch_.Size(); }
  std::size_t Capacity() const { return ch_.Capacity(); }

  // The item that reads the inbox, in place of any earlier one; woken at once for what is queued.
  // The inbox holds a handle to it: its owner stops it before the state its runs use goes.
  void SetReader(Item reader) {
    {
      std::lock_guard lock(mu_);
      reader_ = reader;
    }
    reader.Wake();
  }

 private:
  chans::Status Woke(chans::Status s) {
    if (s != chans::Status::kOk) return s;
    Item reader;
    {
      std::lock_guard lock(mu_);
      reader = reader_;
    }
    reader.Wake();
    return s;
  }

  chans::Channel<T> ch_;
  std::mutex mu_;
  Item reader_;
};

}  // namespace library::runtime
