// A file descriptor owned by one object: closed when the owner goes, whatever path it leaves by.
// Every descriptor the agent opens and keeps is held by one of these.
//
//   library::fd::Fd file(::open(path, O_RDONLY | O_CLOEXEC));
//   if (!file.valid()) return errno;
//   ... read(file.get(), ...) ...        // closed at the end of the scope
//
// Sockets are held the same way (library/fd/socket.h makes them). On Windows a socket is not a
// descriptor of the C runtime and is closed otherwise, so an Fd there knows which it holds.
#pragma once

#ifdef _WIN32
#include "library/fd/crt.h"
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <string>
#include <utility>

namespace library::fd {

// Renames from to to, replacing a file that is there (which Windows' rename refuses): 0 or the
// errno of the failure.
int RenameReplacing(const std::string& from, const std::string& to);

#ifdef _WIN32
namespace detail {
// closesocket: 0, or the socket error as an errno value (socket.cpp).
int CloseSocket(int s);
}  // namespace detail
#endif

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {
#ifdef _WIN32
    socket_ = std::exchange(o.socket_, false);
#endif
  }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
#ifdef _WIN32
      const bool socket = std::exchange(o.socket_, false);
      Reset(std::exchange(o.fd_, -1));
      socket_ = socket;
#else
      Reset(std::exchange(o.fd_, -1));
#endif
    }
    return *this;
  }
  ~Fd() { Close(); }

#ifdef _WIN32
  // Holds a Winsock socket (its handle as an int, -1 for none).
  static Fd Socket(int s) {
    Fd f(s);
    f.socket_ = true;
    return f;
  }
#endif

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Close() { Reset(-1); }
  // Closes now and gives 0, or the errno of a close that failed (where a file's delayed write
  // shows); 0 when nothing is held.
  [[nodiscard]] int CloseReporting() {
    if (fd_ < 0) return 0;
    return CloseOne(std::exchange(fd_, -1));
  }
  // Owns fd from now on, closing the one held before.
  void Reset(int fd) {
    if (fd_ >= 0) (void)CloseOne(fd_);
    fd_ = fd;
#ifdef _WIN32
    socket_ = false;
#endif
  }
  // Gives the descriptor up to the caller, who closes it.
  [[nodiscard]] int Release() { return std::exchange(fd_, -1); }

 private:
  int CloseOne(int fd) {
#ifdef _WIN32
    if (std::exchange(socket_, false)) return detail::CloseSocket(fd);
#endif
    return ::close(fd) == 0 ? 0 : errno;
  }

  int fd_ = -1;
#ifdef _WIN32
  bool socket_ = false;
#endif
};

}  // namespace library::fd
