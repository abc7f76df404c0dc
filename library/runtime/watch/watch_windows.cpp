// Sockets watched for input on Windows: one thread polls every watched socket and a waker
// socket of its own, while any is watched. (Alarms have their thread in alarm_windows.cpp.)
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "library/fd/socket.h"
#include "library/runtime/watch/watch.h"

namespace library::runtime::watch {
namespace {

struct Watch {
  int fd = -1;
  std::function<void()> on_readable;
  std::function<void()> on_end;
  std::atomic<bool> ended{false};
  // Destroyed on the watching thread once on_end has run; its destructor waits for a callback in
  // progress on the thread that triggers stop.
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
};

class Watcher {
 public:
  static Watcher& Get() {
    static Watcher w;  // its destructor ends and joins the thread at exit
    return w;
  }

  ~Watcher() {
    std::jthread last;
    {
      std::lock_guard lock(mu_);
      last = std::move(thread_);
    }
    last.request_stop();
    if (wake_) wake_->Wake();
    if (last.joinable()) last.join();
    std::lock_guard lock(mu_);
    entries_.clear();
    ending_.clear();
  }

  errors::ErrMsg Add(int fd, std::stop_token stop, std::function<void()> on_readable,
                     std::function<void()> on_end) {
    if (fd < 0) return errors::Errorf("unable to watch descriptor %d", fd);
    auto w = std::make_shared<Watch>();
    w->fd = fd;
    w->on_readable = std::move(on_readable);
    w->on_end = std::move(on_end);
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mu_);
      if (!wake_) {
        auto wake = std::make_unique<fd::Waker>();
        if (wake->fd() < 0) {
          return errors::Errorf("unable to watch descriptors - err: %s",
                                fd::SocketErrorText(fd::SocketError()));
        }
        wake_ = std::move(wake);
      }
      if (entries_.size() + 1 >= FD_SETSIZE) {
        return errors::Errorf("unable to watch descriptor %d - err: too many watched", fd);
      }
      id = next_++;
      entries_[id] = w;
      if (!running_) {
        running_ = true;
        // The thread before, if any, has left its loop: the new one joins it.
        thread_ = std::jthread([this, before = std::move(thread_)](std::stop_token st) mutable {
          if (before.joinable()) before.join();
          Run(st);
        });
      } else {
        wake_->Wake();  // polls the new socket too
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
    ending_.push_back(std::move(it->second));
    entries_.erase(it);
    wake_->Wake();
  }

  void Run(std::stop_token st) {
    for (;;) {
      std::vector<pollfd> polled;
      std::vector<std::shared_ptr<Watch>> watched;
      {
        std::lock_guard lock(mu_);
        polled.push_back(fd::PollEntry(wake_->fd(), POLLIN));
        for (auto& [id, w] : entries_) {
          polled.push_back(fd::PollEntry(w->fd, POLLIN));
          watched.push_back(w);
        }
      }
      const int n = fd::Poll(polled.data(), polled.size(), -1);
      std::vector<std::shared_ptr<Watch>> ready, ending;
      bool last = false;
      {
        std::lock_guard lock(mu_);
        if (n > 0 && polled[0].revents != 0) wake_->Drain();
        for (std::size_t i = 1; n > 0 && i < polled.size(); ++i) {
          if (polled[i].revents != 0) ready.push_back(watched[i - 1]);
        }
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
      // A failed poll (a socket closed behind the watch's back) must not turn into a busy loop.
      if (n < 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  std::mutex mu_;
  std::unique_ptr<fd::Waker> wake_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Watch>> entries_;
  std::vector<std::shared_ptr<Watch>> ending_;
  bool running_ = false;
  std::jthread thread_;
};

}  // namespace

errors::ErrMsg Add(int fd, std::stop_token stop, std::function<void()> on_readable,
                   std::function<void()> on_end) {
  return Watcher::Get().Add(fd, std::move(stop), std::move(on_readable), std::move(on_end));
}

}  // namespace library::runtime::watch
