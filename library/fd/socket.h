// Sockets held by Fd, with one set of calls on every host: the BSD socket calls here, Winsock on
// Windows (where a socket is no descriptor of the C runtime, its errors are not in errno, and
// setsockopt, send and recv take other types). The address types and constants (sockaddr_in,
// addrinfo, pollfd, AF_INET, POLLIN, TCP_NODELAY, inet_pton) come with this header.
//
//   Fd s = NewSocket(AF_INET, SOCK_STREAM, 0, /*nonblocking=*/true);
//   if (!s.valid()) return SocketErrorText(SocketError());
//   if (Connect(s.get(), ...) != 0 && SocketError() == EINPROGRESS) Poll(...);
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#endif

#ifndef EAI_SYSTEM
// Winsock has no such code (its look-ups give their own): one no look-up returns.
#define EAI_SYSTEM (-11)
#endif

#include <cstddef>
#include <cstdint>
#include <string>

#include "library/fd/fd.h"

namespace library::fd {

#ifdef _WIN32
// Winsock is started once, while the program loads, before any of its calls is made.
bool StartSockets();
inline const bool kSocketsStarted = StartSockets();
#endif

// A new socket, not inherited by the programs the process starts, non-blocking when asked;
// invalid when it cannot be made (SocketError says why).
Fd NewSocket(int family, int type, int protocol, bool nonblocking);
// The next connection a listener holds, not inherited by programs the process starts; invalid
// when none could be taken (SocketError says why: EAGAIN when none is waiting).
Fd Accept(int listener);

// connect: 0 when connected, else -1; a non-blocking one under way fails with EINPROGRESS (as
// on Linux; Winsock says it would block).
int Connect(int fd, const sockaddr* addr, std::size_t len);

// The error of this thread's last failed socket call as an errno value (EINPROGRESS for a
// connect under way, EAGAIN for a non-blocking call that would wait, on every host).
int SocketError();
// The text of a socket error, as the C library words it on Linux ("Connection refused").
std::string SocketErrorText(int err);

// The text of a getaddrinfo failure, as the C library words it on Linux ("Name or service not
// known"); for EAI_SYSTEM the text of errno.
std::string LookupErrorText(int rc);

// Sets the socket blocking or not; false on failure.
bool SetNonBlocking(int fd, bool on);
// Lets a listener bind a port whose earlier connections still linger, never one that another
// socket listens on (SO_REUSEADDR on Linux; on Windows, where that option would let a second
// listener take the port, the port is held exclusively instead); false on failure.
bool AllowRebind(int fd);
// An integer socket option (SO_REUSEADDR, TCP_NODELAY); false on failure.
bool SetIntOption(int fd, int level, int name, int value);
// The error a non-blocking connect ended with (SO_ERROR), 0 for none, as an errno value.
int PendingError(int fd);
// Ends both directions of the connection, which wakes every wait on it.
void Shutdown(int fd);
// send and recv: the bytes moved, or -1 (SocketError says why). A send to a peer that has gone
// fails with EPIPE and raises no signal.
long Send(int fd, const void* buf, std::size_t n);
long Recv(int fd, void* buf, std::size_t n);
// An entry of Poll for fd (-1: left out).
inline pollfd PollEntry(int fd, short events) {
  pollfd p{};
#ifdef _WIN32
  p.fd = static_cast<SOCKET>(static_cast<intptr_t>(fd));
#else
  p.fd = fd;
#endif
  p.events = events;
  return p;
}
// poll over sockets (entries whose fd is negative are left out); the ready count, 0 at the
// timeout (milliseconds, -1 for none), -1 on failure.
int Poll(pollfd* fds, std::size_t n, int timeout_ms);

// A socket that a thread polls beside others and another thread makes readable, to wake it.
class Waker {
 public:
  Waker();
  // The socket to poll for input; -1 when none could be made (Wake then does nothing).
  int fd() const { return fd_.get(); }
  void Wake();
  // Takes the wake-ups made so far.
  void Drain();

 private:
  Fd fd_;
};

}  // namespace library::fd
