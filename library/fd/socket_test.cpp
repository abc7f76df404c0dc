#include "library/fd/socket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace library::fd {
namespace {

bool Readable(int fd, int timeout_ms) {
  pollfd p = PollEntry(fd, POLLIN);
  return Poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN) != 0;
}

// A listener on a free loopback port; its port in *port.
Fd Listen(int* port) {
  Fd l = NewSocket(AF_INET, SOCK_STREAM, 0, true);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (!l.valid() || ::bind(l.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(l.get(), 4) != 0 ||
      ::getsockname(l.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return Fd();
  }
  *port = ntohs(sa.sin_port);
  return l;
}

// A non-blocking connect to 127.0.0.1:port, waited for; the socket and the error it ended with.
std::pair<Fd, int> Dial(int port) {
  Fd s = NewSocket(AF_INET, SOCK_STREAM, 0, true);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (Connect(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return {std::move(s), 0};
  const int err = SocketError();
  if (err != EINPROGRESS) return {std::move(s), err};
  pollfd p = PollEntry(s.get(), POLLOUT);
  if (Poll(&p, 1, 10000) != 1) return {std::move(s), ETIMEDOUT};
  const int pending = PendingError(s.get());
  return {std::move(s), pending};
}

TEST(SocketTest, WakerIsReadableFromWakeUntilDrained) {
  Waker w;
  ASSERT_GE(w.fd(), 0);
  EXPECT_FALSE(Readable(w.fd(), 0));
  w.Wake();
  w.Wake();
  EXPECT_TRUE(Readable(w.fd(), 10000));
  w.Drain();
  EXPECT_FALSE(Readable(w.fd(), 0));
  w.Wake();  // wakes again after a drain
  EXPECT_TRUE(Readable(w.fd(), 10000));
}

TEST(SocketTest, AcceptConnectSendRecvAndShutdown) {
  int port = 0;
  Fd listener = Listen(&port);
  ASSERT_TRUE(listener.valid());
  // Nothing waiting: a non-blocking accept says so rather than failing.
  EXPECT_FALSE(Accept(listener.get()).valid());
  EXPECT_EQ(SocketError(), EAGAIN);

  auto [client, err] = Dial(port);
  ASSERT_EQ(err, 0) << SocketErrorText(err);
  ASSERT_TRUE(Readable(listener.get(), 10000));
  Fd server = Accept(listener.get());
  ASSERT_TRUE(server.valid()) << SocketErrorText(SocketError());
  ASSERT_TRUE(SetNonBlocking(server.get(), false));
  EXPECT_TRUE(SetIntOption(client.get(), IPPROTO_TCP, TCP_NODELAY, 1));

  EXPECT_EQ(Send(client.get(), "ping", 4), 4);
  char buf[8] = {};
  EXPECT_EQ(Recv(server.get(), buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");

  // The peer's shutdown ends a read waiting on the other side with the end of the stream.
  Shutdown(client.get());
  ASSERT_TRUE(Readable(server.get(), 10000));
  EXPECT_EQ(Recv(server.get(), buf, sizeof buf), 0);
  // Both kinds close with their owners; the client's close reports no error.
  EXPECT_EQ(client.CloseReporting(), 0);
}

TEST(SocketTest, RefusedConnectEndsWithItsErrorAndText) {
  int port = 0;
  {
    Fd listener = Listen(&port);
    ASSERT_TRUE(listener.valid());
  }  // closed: nothing listens on the port now
  auto [s, err] = Dial(port);
  EXPECT_EQ(err, ECONNREFUSED);
  EXPECT_EQ(SocketErrorText(err), "Connection refused");
}

}  // namespace
}  // namespace library::fd
