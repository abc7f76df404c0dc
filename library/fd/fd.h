// A file descriptor owned by one object: closed when the owner goes, whatever path it leaves by.
// Every descriptor the agent opens and keeps is held by one of these.
//
//   library::fd::Fd file(::open(path, O_RDONLY | O_CLOEXEC));
//   if (!file.valid()) return errno;
//   ... read(file.get(), ...) ...        // closed at the end of the scope
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace library::fd {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) Reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~Fd() { Close(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Close() { Reset(-1); }
  // Closes now and gives 0, or the errno of a close that failed (where a file's delayed write
  // shows); 0 when nothing is held.
  [[nodiscard]] int CloseReporting() {
    if (fd_ < 0) return 0;
    const int r = ::close(std::exchange(fd_, -1));
    return r == 0 ? 0 : errno;
  }
  // Owns fd from now on, closing the one held before.
  void Reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Gives the descriptor up to the caller, who closes it.
  [[nodiscard]] int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

}  // namespace library::fd
