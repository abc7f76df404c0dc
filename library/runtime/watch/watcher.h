// The watching thread's bookkeeping, the same on every host: the descriptors watched, the thread
// that runs while any is, and what runs on it each round (the readers of the descriptors that
// have input, then the ends of the watches that stopped). How the thread waits for input is the
// host's: watch_linux.cpp (epoll) and watch_windows.cpp (a poll of the sockets) give the Wait.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "library/errors/errors.h"

namespace library::runtime::watch::detail {

struct Watch {
  int fd = -1;
  std::function<void()> on_readable;
  std::function<void()> on_end;
  std::atomic<bool> ended{false};
  // Destroyed on the watching thread once on_end has run; its destructor waits for a callback in
  // progress on the thread that triggers stop.
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
};

using Watches = std::map<std::uint64_t, std::shared_ptr<Watch>>;

// The thread of a process-wide watcher, which runs only while the watcher has work. Start, under
// the owner's lock while none runs, starts one that first joins the one before it (which has left
// its loop); Stop, at the owner's end, takes the last under that lock, stops it, wakes its wait
// and joins it.
class DemandThread {
 public:
  template <class Run>
  void Start(Run run) {
    thread_ = std::jthread(
        [run = std::move(run), before = std::move(thread_)](std::stop_token st) mutable {
          if (before.joinable()) before.join();
          run(st);
        });
  }

  template <class Wake>
  void Stop(std::mutex& mu, Wake wake) {
    std::jthread last;
    {
      std::lock_guard lock(mu);
      last = std::move(thread_);
    }
    last.request_stop();
    wake();
    if (last.joinable()) last.join();
  }

 private:
  std::jthread thread_;
};

// How a round's wait went.
enum class Round {
  kWoken,   // input, a wake-up or an interruption: the round goes on
  kFailed,  // the wait failed: the round goes on, and the next waits a pause later
  kBroken,  // the wait cannot go on: the thread leaves at once
};

// Wait is the host's wait. Its members, all but Block called under the watcher's lock (Wake also
// from the watcher's destructor):
//   errors::ErrMsg Open();  bool Opened() const;  what the waits need, made at the first watch
//   errors::ErrMsg Admit(int fd, std::uint64_t id, std::size_t watched);  fd joins the waits
//   void Forget(int fd);    fd's watch ended
//   void Wake();            the wait in progress returns (nothing before Open)
//   kWakeOnAdd              whether a new descriptor needs a wake-up to join the wait in progress
//   void Arm(const Watches&);   the round's wait is about to start
//   Round Block();          the round's wait, on the watching thread
//   void Ready(const Watches&, std::vector<std::shared_ptr<Watch>>&);  the watches with input
//   void Pause();           after a failed round
template <class Wait>
class Watcher {
 public:
  static Watcher& Get() {
    static Watcher w;  // its destructor ends and joins the thread at exit
    return w;
  }

  ~Watcher() {
    thread_.Stop(mu_, [this] { wait_.Wake(); });
    std::lock_guard lock(mu_);
    entries_.clear();
    ending_.clear();
  }

  errors::ErrMsg Add(int fd, std::stop_token stop, std::function<void()> on_readable,
                     std::function<void()> on_end) {
    auto w = std::make_shared<Watch>();
    w->fd = fd;
    w->on_readable = std::move(on_readable);
    w->on_end = std::move(on_end);
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mu_);
      if (!wait_.Opened()) {
        if (auto err = wait_.Open()) return err;
      }
      if (auto err = wait_.Admit(fd, next_, entries_.size())) return err;
      id = next_++;
      entries_[id] = w;
      if (!running_) {
        running_ = true;
        thread_.Start([this](std::stop_token st) { Run(st); });
      } else if constexpr (Wait::kWakeOnAdd) {
        wait_.Wake();
      }
    }
    // Runs at once when stop came meanwhile.
    w->on_stop.emplace(std::move(stop), [this, id] { Remove(id); });
    return nullptr;
  }

 private:
  void Remove(std::uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    it->second->ended.store(true);
    wait_.Forget(it->second->fd);
    ending_.push_back(std::move(it->second));
    entries_.erase(it);
    wait_.Wake();
  }

  void Run(std::stop_token st) {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        wait_.Arm(entries_);
      }
      const Round round = wait_.Block();
      if (round == Round::kBroken) break;
      std::vector<std::shared_ptr<Watch>> ready, ending;
      bool last = false;
      {
        std::lock_guard lock(mu_);
        wait_.Ready(entries_, ready);
        ending.swap(ending_);
        if (entries_.empty() || st.stop_requested()) {
          running_ = false;
          last = true;
        }
      }
      for (auto& w : ready) {
        if (!w->ended.load() && w->on_readable) w->on_readable();
      }
      for (auto& w : ending) {
        if (w->on_end) w->on_end();
      }
      ending.clear();
      if (last) return;
      if (round == Round::kFailed) wait_.Pause();
    }
    std::lock_guard lock(mu_);
    running_ = false;
  }

  std::mutex mu_;
  Wait wait_;
  std::uint64_t next_ = 1;
  Watches entries_;
  std::vector<std::shared_ptr<Watch>> ending_;
  bool running_ = false;
  DemandThread thread_;
};

}  // namespace library::runtime::watch::detail
