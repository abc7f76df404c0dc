#include "collector/scanner/scanner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace collector::scanner {
namespace {

using namespace std::chrono_literals;

// A TCP listener on 127.0.0.1 at a free port, closed with the object.
class LoopbackListener {
 public:
  LoopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      Close();
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  ~LoopbackListener() { Close(); }
  int port() const { return port_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(ScanPortTest, OpenAndClosedLoopbackPorts) {
  LoopbackListener l;
  ASSERT_NE(l.port(), 0);
  PortResult r = ScanPort("127.0.0.1", l.port(), 5s);
  EXPECT_EQ(r.state, scan::kPortStateOpen);
  EXPECT_EQ(r.err, nullptr);

  // Nothing listens there any more: the connection is refused.
  l.Close();
  r = ScanPort("127.0.0.1", l.port(), 5s);
  EXPECT_EQ(r.state, scan::kPortStateClosed);
  EXPECT_EQ(r.err, nullptr);
}

TEST(ScanPortTest, WhatIsNoAddressIsNotDetermined) {
  for (const char* ip : {"", "localhost", "10.0.0", "<nil>"}) {
    SCOPED_TRACE(ip);
    PortResult r = ScanPort(ip, 22, 1s);
    EXPECT_EQ(r.state, scan::kPortStateUnknown);
    ASSERT_NE(r.err, nullptr);
    EXPECT_NE(r.err->Error().find("invalid IP address"), std::string::npos) << r.err->Error();
  }
}

}  // namespace
}  // namespace collector::scanner
