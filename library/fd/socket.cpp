#include "library/fd/socket.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#ifdef _WIN32
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <thread>
#else
#include <fcntl.h>
#include <sys/eventfd.h>
#endif

namespace library::fd {

#ifdef _WIN32

namespace {

int ToInt(SOCKET s) { return s == INVALID_SOCKET ? -1 : static_cast<int>(s); }
SOCKET ToSocket(int fd) { return static_cast<SOCKET>(static_cast<intptr_t>(fd)); }

// Winsock's codes as the errno values the callers test and print.
int FromWSA(int code) {
  switch (code) {
    case 0:
      return 0;
    case WSAEWOULDBLOCK:
      return EAGAIN;
    case WSAEINPROGRESS:
      return EINPROGRESS;
    case WSAEALREADY:
      return EALREADY;
    case WSAEINTR:
      return EINTR;
    case WSAECONNREFUSED:
      return ECONNREFUSED;
    case WSAECONNRESET:
      return ECONNRESET;
    case WSAECONNABORTED:
      return ECONNABORTED;
    case WSAETIMEDOUT:
      return ETIMEDOUT;
    case WSAENETUNREACH:
      return ENETUNREACH;
    case WSAEHOSTUNREACH:
      return EHOSTUNREACH;
    case WSAENETDOWN:
      return ENETDOWN;
    case WSAENETRESET:
      return ENETRESET;
    case WSAEADDRINUSE:
      return EADDRINUSE;
    case WSAEADDRNOTAVAIL:
      return EADDRNOTAVAIL;
    case WSAEAFNOSUPPORT:
      return EAFNOSUPPORT;
    case WSAEISCONN:
      return EISCONN;
    case WSAENOTCONN:
      return ENOTCONN;
    case WSAESHUTDOWN:
      return EPIPE;
    case WSAENOTSOCK:
      return ENOTSOCK;
    case WSAEMFILE:
      return EMFILE;
    case WSAENOBUFS:
      return ENOBUFS;
    case WSAEACCES:
      return EACCES;
    case WSAEINVAL:
      return EINVAL;
    case WSAEFAULT:
      return EFAULT;
    case WSAEMSGSIZE:
      return EMSGSIZE;
    case WSAEPROTONOSUPPORT:
      return EPROTONOSUPPORT;
    case WSAEOPNOTSUPP:
      return EOPNOTSUPP;
    default:
      return code;
  }
}

}  // namespace

bool StartSockets() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

int detail::CloseSocket(int s) {
  return ::closesocket(ToSocket(s)) == 0 ? 0 : FromWSA(WSAGetLastError());
}

Fd NewSocket(int family, int type, int protocol, bool nonblocking) {
  StartSockets();
  Fd s = Fd::Socket(ToInt(::WSASocketW(family, type, protocol, nullptr, 0,
                                       WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT)));
  if (s.valid() && nonblocking && !SetNonBlocking(s.get(), true)) {
    const int err = WSAGetLastError();
    s.Close();
    WSASetLastError(err);
  }
  return s;
}

Fd Accept(int listener) {
  const SOCKET s = ::accept(ToSocket(listener), nullptr, nullptr);
  if (s != INVALID_SOCKET) {
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  }
  return Fd::Socket(ToInt(s));
}

int Connect(int fd, const sockaddr* addr, std::size_t len) {
  if (::connect(ToSocket(fd), addr, static_cast<int>(len)) == 0) return 0;
  if (WSAGetLastError() == WSAEWOULDBLOCK) WSASetLastError(WSAEINPROGRESS);
  return -1;
}

int SocketError() { return FromWSA(WSAGetLastError()); }

bool SetNonBlocking(int fd, bool on) {
  u_long mode = on ? 1 : 0;
  return ::ioctlsocket(ToSocket(fd), FIONBIO, &mode) == 0;
}

bool SetIntOption(int fd, int level, int name, int value) {
  return ::setsockopt(ToSocket(fd), level, name, reinterpret_cast<const char*>(&value),
                      sizeof value) == 0;
}

bool AllowRebind(int fd) { return SetIntOption(fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1); }

int PendingError(int fd) {
  int err = 0;
  int len = sizeof err;
  if (::getsockopt(ToSocket(fd), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) {
    return SocketError();
  }
  return FromWSA(err);
}

void Shutdown(int fd) { ::shutdown(ToSocket(fd), SD_BOTH); }

long Send(int fd, const void* buf, std::size_t n) {
  const int len = static_cast<int>(std::min<std::size_t>(n, INT_MAX));
  return ::send(ToSocket(fd), static_cast<const char*>(buf), len, 0);
}

long Recv(int fd, void* buf, std::size_t n) {
  const int len = static_cast<int>(std::min<std::size_t>(n, INT_MAX));
  return ::recv(ToSocket(fd), static_cast<char*>(buf), len, 0);
}

// Over select rather than WSAPoll, which does not report a connect that failed on every
// version of the host: a socket in the exception set is a failed connect and shows as writable
// and in error, so that the caller reads its SO_ERROR.
int Poll(pollfd* fds, std::size_t n, int timeout_ms) {
  fd_set rd, wr, ex;
  FD_ZERO(&rd);
  FD_ZERO(&wr);
  FD_ZERO(&ex);
  std::size_t watched = 0;
  for (std::size_t i = 0; i < n; ++i) {
    fds[i].revents = 0;
    if (fds[i].fd == INVALID_SOCKET) continue;
    if (++watched > FD_SETSIZE) {
      WSASetLastError(WSAEINVAL);
      return -1;
    }
    if (fds[i].events & POLLIN) FD_SET(fds[i].fd, &rd);
    if (fds[i].events & POLLOUT) FD_SET(fds[i].fd, &wr);
    FD_SET(fds[i].fd, &ex);
  }
  if (watched == 0) {  // select takes no empty sets
    if (timeout_ms < 0) {
      WSASetLastError(WSAEINVAL);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
    return 0;
  }
  timeval tv{};
  tv.tv_sec = timeout_ms / 1000;
  tv.tv_usec = (timeout_ms % 1000) * 1000;
  const int r = ::select(0, &rd, &wr, &ex, timeout_ms < 0 ? nullptr : &tv);
  if (r <= 0) return r < 0 ? -1 : 0;
  int ready = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (fds[i].fd == INVALID_SOCKET) continue;
    if (FD_ISSET(fds[i].fd, &rd)) fds[i].revents |= POLLIN;
    if (FD_ISSET(fds[i].fd, &wr)) fds[i].revents |= POLLOUT;
    if (FD_ISSET(fds[i].fd, &ex)) fds[i].revents |= POLLERR | (fds[i].events & POLLOUT);
    if (fds[i].revents != 0) ++ready;
  }
  return ready;
}

// A datagram socket on the loopback address that is connected to itself: a byte sent to it
// makes it readable.
Waker::Waker() {
  Fd s = NewSocket(AF_INET, SOCK_DGRAM, 0, true);
  if (!s.valid()) return;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof sa;
  if (::bind(ToSocket(s.get()), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(ToSocket(s.get()), reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
      ::connect(ToSocket(s.get()), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return;
  }
  fd_ = std::move(s);
}

void Waker::Wake() {
  if (!fd_.valid()) return;
  const char one = 1;
  (void)Send(fd_.get(), &one, 1);  // a full buffer is a wake-up already pending
}

void Waker::Drain() {
  char buf[64];
  while (fd_.valid() && Recv(fd_.get(), buf, sizeof buf) > 0) {
  }
}

#else

Fd NewSocket(int family, int type, int protocol, bool nonblocking) {
  return Fd(::socket(family, type | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), protocol));
}

Fd Accept(int listener) { return Fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)); }

int Connect(int fd, const sockaddr* addr, std::size_t len) {
  return ::connect(fd, addr, static_cast<socklen_t>(len));
}

int SocketError() { return errno; }

bool SetNonBlocking(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) == 0;
}

bool SetIntOption(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

bool AllowRebind(int fd) { return SetIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1); }

int PendingError(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

void Shutdown(int fd) { ::shutdown(fd, SHUT_RDWR); }

long Send(int fd, const void* buf, std::size_t n) { return ::send(fd, buf, n, MSG_NOSIGNAL); }

long Recv(int fd, void* buf, std::size_t n) { return ::recv(fd, buf, n, 0); }

int Poll(pollfd* fds, std::size_t n, int timeout_ms) {
  return ::poll(fds, static_cast<nfds_t>(n), timeout_ms);
}

Waker::Waker() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Waker::Wake() {
  if (!fd_.valid()) return;
  const uint64_t one = 1;
  (void)!::write(fd_.get(), &one, sizeof one);
}

void Waker::Drain() {
  uint64_t v = 0;
  if (fd_.valid()) (void)!::read(fd_.get(), &v, sizeof v);
}

#endif

std::string LookupErrorText(int rc) {
#ifdef _WIN32
  switch (rc) {
    case EAI_NONAME:
      return "Name or service not known";
    case EAI_NODATA:
      return "No address associated with hostname";
    case EAI_AGAIN:
      return "Temporary failure in name resolution";
    case EAI_FAIL:
      return "Non-recoverable failure in name resolution";
    case EAI_FAMILY:
      return "ai_family not supported";
    case EAI_SOCKTYPE:
      return "ai_socktype not supported";
    case EAI_SERVICE:
      return "Servname not supported for ai_socktype";
    case EAI_BADFLAGS:
      return "Bad value for ai_flags";
    case EAI_MEMORY:
      return "Memory allocation failure";
    default:
      return "Unknown error " + std::to_string(rc);
  }
#else
  if (rc == EAI_SYSTEM) return std::strerror(errno);
  return ::gai_strerror(rc);
#endif
}

std::string SocketErrorText(int err) {
#ifdef _WIN32
  // The C runtime has no texts for the network's errors: the C library's wording of Linux.
  switch (err) {
    case EAGAIN:
      return "Resource temporarily unavailable";
    case EINPROGRESS:
      return "Operation now in progress";
    case EALREADY:
      return "Operation already in progress";
    case ECONNREFUSED:
      return "Connection refused";
    case ECONNRESET:
      return "Connection reset by peer";
    case ECONNABORTED:
      return "Software caused connection abort";
    case ETIMEDOUT:
      return "Connection timed out";
    case ENETUNREACH:
      return "Network is unreachable";
    case EHOSTUNREACH:
      return "No route to host";
    case ENETDOWN:
      return "Network is down";
    case ENETRESET:
      return "Network dropped connection on reset";
    case EADDRINUSE:
      return "Address already in use";
    case EADDRNOTAVAIL:
      return "Cannot assign requested address";
    case EAFNOSUPPORT:
      return "Address family not supported by protocol";
    case EISCONN:
      return "Transport endpoint is already connected";
    case ENOTCONN:
      return "Transport endpoint is not connected";
    case EPIPE:
      return "Broken pipe";
    case ENOTSOCK:
      return "Socket operation on non-socket";
    case ENOBUFS:
      return "No buffer space available";
    case ECANCELED:
      return "Operation canceled";
    case EMSGSIZE:
      return "Message too long";
    case EPROTONOSUPPORT:
      return "Protocol not supported";
    case EOPNOTSUPP:
      return "Operation not supported";
    default:
      break;
  }
#endif
  return std::strerror(err);
}

}  // namespace library::fd
