#include "library/runtime/readable.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "library/fd/fd.h"
#include "library/runtime/runtime.h"

namespace library::runtime {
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
    Wake();
    if (last.joinable()) last.join();
    std::lock_guard lock(mu_);
    entries_.clear();
    ending_.clear();
  }

  errors::ErrMsg Add(int fd, std::stop_token stop, std::function<void()> on_readable,
                     std::function<void()> on_end) {
    if (stop.stop_requested()) {
      if (on_end) on_end();
      return ErrStopped();
    }
    auto w = std::make_shared<Watch>();
    w->fd = fd;
    w->on_readable = std::move(on_readable);
    w->on_end = std::move(on_end);
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mu_);
      if (!ep_.valid()) {
        ep_.Reset(::epoll_create1(EPOLL_CLOEXEC));
        wake_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = 0;
        if (!ep_.valid() || !wake_.valid() ||
            ::epoll_ctl(ep_.get(), EPOLL_CTL_ADD, wake_.get(), &ev) != 0) {
          auto err = errors::Errorf("unable to watch descriptors - err: %s", std::strerror(errno));
          ep_.Close();
          wake_.Close();
          return err;
        }
      }
      id = next_++;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = id;
      if (::epoll_ctl(ep_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
        return errors::Errorf("unable to watch descriptor %d - err: %s", fd, std::strerror(errno));
      }
      entries_[id] = w;
      if (!running_) {
        running_ = true;
        // The thread before, if any, has left its loop: the new one joins it.
        thread_ = std::jthread([this, before = std::move(thread_)](std::stop_token st) mutable {
          if (before.joinable()) before.join();
          Run(st);
        });
      }
    }
    // Runs at once when stop came meanwhile.
    w->on_stop.emplace(std::move(stop), [this, id] { Remove(id); });
    return nullptr;
  }

 private:
  void Wake() {
    if (!wake_.valid()) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
  }

  void Remove(std::uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    it->second->ended.store(true);
    ::epoll_ctl(ep_.get(), EPOLL_CTL_DEL, it->second->fd, nullptr);
    ending_.push_back(std::move(it->second));
    entries_.erase(it);
    Wake();
  }

  void Run(std::stop_token st) {
    for (;;) {
      epoll_event events[16];
      const int n = ::epoll_wait(ep_.get(), events, 16, -1);
      if (n < 0 && errno != EINTR) break;
      std::vector<std::shared_ptr<Watch>> ready, ending;
      bool last = false;
      {
        std::lock_guard lock(mu_);
        for (int i = 0; i < n; ++i) {
          if (events[i].data.u64 == 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] ssize_t r = ::read(wake_.get(), &count, sizeof count);
            continue;
          }
          if (auto it = entries_.find(events[i].data.u64); it != entries_.end()) {
            ready.push_back(it->second);
          }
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
    }
    std::lock_guard lock(mu_);
    running_ = false;
  }

  std::mutex mu_;
  library::fd::Fd ep_;
  library::fd::Fd wake_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Watch>> entries_;
  std::vector<std::shared_ptr<Watch>> ending_;
  bool running_ = false;
  std::jthread thread_;
};

}  // namespace

errors::ErrMsg WatchReadable(int fd, std::stop_token stop, std::function<void()> on_readable,
                             std::function<void()> on_end) {
  return Watcher::Get().Add(fd, std::move(stop), std::move(on_readable), std::move(on_end));
}

}  // namespace library::runtime
