#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "library/fd/fd.h"
#include "library/runtime/watch/watch.h"
#include "library/runtime/watch/watcher.h"

namespace library::runtime::watch {
namespace {

// The waits of the watching thread: one epoll set of the watched descriptors and an event
// descriptor that wakes it (its key 0; a watch's key is its id, from 1).
class EpollWait {
 public:
  static constexpr bool kWakeOnAdd = false;  // the set takes a descriptor in a wait too

  bool Opened() const { return ep_.valid(); }

  errors::ErrMsg Open() {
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
    return nullptr;
  }

  errors::ErrMsg Admit(int fd, std::uint64_t id, std::size_t) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = id;
    if (::epoll_ctl(ep_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
      return errors::Errorf("unable to watch descriptor %d - err: %s", fd, std::strerror(errno));
    }
    return nullptr;
  }

  void Forget(int fd) { ::epoll_ctl(ep_.get(), EPOLL_CTL_DEL, fd, nullptr); }

  void Wake() {
    if (!wake_.valid()) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
  }

  void Arm(const detail::Watches&) {}

  detail::Round Block() {
    n_ = ::epoll_wait(ep_.get(), events_, 16, -1);
    if (n_ < 0 && errno != EINTR) return detail::Round::kBroken;
    return detail::Round::kWoken;
  }

  void Ready(const detail::Watches& entries, std::vector<std::shared_ptr<detail::Watch>>& ready) {
    for (int i = 0; i < n_; ++i) {
      if (events_[i].data.u64 == 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] ssize_t r = ::read(wake_.get(), &count, sizeof count);
        continue;
      }
      if (auto it = entries.find(events_[i].data.u64); it != entries.end()) {
        ready.push_back(it->second);
      }
    }
  }

  void Pause() {}

 private:
  library::fd::Fd ep_;
  library::fd::Fd wake_;
  epoll_event events_[16];  // the round's, on the watching thread
  int n_ = 0;
};

using Watcher = detail::Watcher<EpollWait>;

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
