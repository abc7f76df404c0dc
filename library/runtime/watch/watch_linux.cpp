#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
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
    Wake();
    if (last.joinable()) last.join();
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

errors::ErrMsg Add(int fd, std::stop_token stop, std::function<void()> on_readable,
                   std::function<void()> on_end) {
  return Watcher::Get().Add(fd, std::move(stop), std::move(on_readable), std::move(on_end));
}

// An alarm is a timer descriptor of the monotonic clock (which steady_clock reads), watched like
// any other; its watch ends, and the descriptor is closed, on the watching thread.
struct Alarm::State {
  int fd = -1;
  std::stop_source stop;
};

Alarm::Alarm(std::function<void()> ring) : s_(std::make_shared<State>()) {
  s_->fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (s_->fd < 0) return;
  const int fd = s_->fd;
  auto on_readable = [fd, ring = std::move(ring)] {
    std::uint64_t expired = 0;
    [[maybe_unused]] ssize_t r = ::read(fd, &expired, sizeof expired);
    ring();
  };
  // Closed when the watch ends, or at once when it could not start.
  auto owned = std::make_shared<library::fd::Fd>(fd);
  if (Add(fd, s_->stop.get_token(), std::move(on_readable), [owned] { owned->Close(); })) {
    s_->fd = -1;
  }
}

Alarm::~Alarm() {
  if (s_->fd >= 0) s_->stop.request_stop();  // the watch ends and closes the descriptor
}

void Alarm::Set(std::chrono::steady_clock::time_point when) {
  if (s_->fd < 0) return;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
  itimerspec spec{};
  // A zero point would disarm the timer: a time that has passed is the earliest one instead.
  const std::int64_t at = ns.count() > 0 ? ns.count() : 1;
  spec.it_value.tv_sec = static_cast<time_t>(at / 1'000'000'000);
  spec.it_value.tv_nsec = static_cast<long>(at % 1'000'000'000);
  ::timerfd_settime(s_->fd, TFD_TIMER_ABSTIME, &spec, nullptr);
}

}  // namespace library::runtime::watch
