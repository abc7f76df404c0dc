// Sockets watched for input on Windows: one thread polls every watched socket and a waker
// socket of its own, while any is watched. (Alarms have their thread in alarm_windows.cpp.)
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "library/fd/socket.h"
#include "library/runtime/watch/watch.h"
#include "library/runtime/watch/watcher.h"

namespace library::runtime::watch {
namespace {

// The waits of the watching thread: each round polls the waker and the sockets watched when it
// began, so a socket added meanwhile wakes the poll in progress to be polled too.
class SocketPollWait {
 public:
  static constexpr bool kWakeOnAdd = true;

  bool Opened() const { return wake_ != nullptr; }

  errors::ErrMsg Open() {
    auto wake = std::make_unique<fd::Waker>();
    if (wake->fd() < 0) {
      return errors::Errorf("unable to watch descriptors - err: %s",
                            fd::SocketErrorText(fd::SocketError()));
    }
    wake_ = std::move(wake);
    return nullptr;
  }

  errors::ErrMsg Admit(int fd, std::uint64_t, std::size_t watched) {
    if (watched + 1 >= FD_SETSIZE) {
      return errors::Errorf("unable to watch descriptor %d - err: too many watched", fd);
    }
    return nullptr;
  }

  void Forget(int) {}

  void Wake() {
    if (wake_) wake_->Wake();
  }

  void Arm(const detail::Watches& entries) {
    polled_.clear();
    watched_.clear();
    polled_.push_back(fd::PollEntry(wake_->fd(), POLLIN));
    for (auto& [id, w] : entries) {
      polled_.push_back(fd::PollEntry(w->fd, POLLIN));
      watched_.push_back(w);
    }
  }

  detail::Round Block() {
    n_ = fd::Poll(polled_.data(), polled_.size(), -1);
    return n_ < 0 ? detail::Round::kFailed : detail::Round::kWoken;
  }

  void Ready(const detail::Watches&, std::vector<std::shared_ptr<detail::Watch>>& ready) {
    if (n_ > 0 && polled_[0].revents != 0) wake_->Drain();
    for (std::size_t i = 1; n_ > 0 && i < polled_.size(); ++i) {
      if (polled_[i].revents != 0) ready.push_back(watched_[i - 1]);
    }
    watched_.clear();
  }

  // A failed poll (a socket closed behind the watch's back) must not turn into a busy loop.
  void Pause() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

 private:
  std::unique_ptr<fd::Waker> wake_;
  // The round's, on the watching thread.
  std::vector<pollfd> polled_;
  std::vector<std::shared_ptr<detail::Watch>> watched_;
  int n_ = 0;
};

using Watcher = detail::Watcher<SocketPollWait>;

}  // namespace

errors::ErrMsg Add(int fd, std::stop_token stop, std::function<void()> on_readable,
                   std::function<void()> on_end) {
  if (fd < 0) return errors::Errorf("unable to watch descriptor %d", fd);
  return Watcher::Get().Add(fd, std::move(stop), std::move(on_readable), std::move(on_end));
}

}  // namespace library::runtime::watch
