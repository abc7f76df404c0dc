// This host's network as tests see it: its addresses, read with getifaddrs, a TCP socket
// listening on loopback on a port the system chose, one that takes connections and never answers,
// a port whose connects never complete, and a port free on several loopback addresses at once.
#pragma once

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace tools::hostnet {

// This host's addresses as getifaddrs gives them, less exactly 127.0.0.1 and ::1.
inline std::set<std::string> ThisHostsAddresses() {
  std::set<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    const int family = a->ifa_addr->sa_family;
    if (family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
    } else if (family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, buf,
                sizeof buf);
    } else {
      continue;
    }
    if (std::string(buf) != "127.0.0.1" && std::string(buf) != "::1") out.insert(buf);
  }
  ::freeifaddrs(list);
  return out;
}

// A TCP socket listening on a loopback address (127.0.0.1 unless given, in host byte order),
// closed with the value; port is 0 when it could not be made.
class LoopbackListener {
 public:
  explicit LoopbackListener(uint32_t host = INADDR_LOOPBACK) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(host);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~LoopbackListener() { Close(); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int port() const { return port_; }
  int fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A peer that takes connections and never writes a byte, as a server that hangs before its
// greeting: the kernel's backlog completes every connect, and the connections Take and
// TakeWaiting accept are held open, silent, until the value ends. port is 0 when it could not be
// made.
class SilentListener {
 public:
  explicit SilentListener(uint32_t host = INADDR_LOOPBACK) : listener_(host) {
    // Room for every connect of a burst, so that none waits for a SYN to be sent again.
    if (listener_.port() != 0 && ::listen(listener_.fd(), 128) == 0) port_ = listener_.port();
  }
  ~SilentListener() {
    for (int fd : held_) ::close(fd);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }

  // Waits up to limit for a connection and holds it; false when none came.
  bool Take(std::chrono::milliseconds limit) { return Accept(static_cast<int>(limit.count())); }
  // Holds every connection that has come, without waiting; returns how many it holds in all.
  int TakeWaiting() {
    while (Accept(0)) {
    }
    return static_cast<int>(held_.size());
  }

 private:
  bool Accept(int timeout_ms) {
    if (port_ == 0) return false;
    pollfd p{listener_.fd(), POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return false;
    const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    held_.push_back(fd);
    return true;
  }

  LoopbackListener listener_;
  int port_ = 0;
  std::vector<int> held_;
};

// A port on 127.0.0.1 whose connects never complete, as on an address that drops packets: a
// listener with a backlog of none whose one place is taken, so that the kernel drops the SYN of
// every later connect. port is 0 when it could not be made.
class DeafPort {
 public:
  DeafPort() {
    if (listener_.port() == 0 || ::listen(listener_.fd(), 0) != 0) return;
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(listener_.port()));
    if (filler_ < 0 || ::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    // The place is taken once the listener has the connection to hand out.
    pollfd p{listener_.fd(), POLLIN, 0};
    if (::poll(&p, 1, 10000) == 1) port_ = listener_.port();
  }
  ~DeafPort() {
    if (filler_ >= 0) ::close(filler_);
  }
  DeafPort(const DeafPort&) = delete;
  DeafPort& operator=(const DeafPort&) = delete;

  int port() const { return port_; }

 private:
  LoopbackListener listener_;
  int filler_ = -1;
  int port_ = 0;
};

// A port that each of the loopback addresses hosts (in host byte order) can bind at this moment,
// drawn below the kernel's range of ephemeral ports, so that no outgoing connection and no
// listener on a port the system chose takes it before its user binds it: a peer on 127.0.0.2 whose
// client also binds 127.0.0.1 at the same number. 0 when none was found.
inline int PortFreeOn(std::initializer_list<uint32_t> hosts) {
  int low = 32768;  // the kernel's default first ephemeral port
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  constexpr int kFirst = 20000;
  if (low <= kFirst + 1) return 0;
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pick(kFirst, low - 1);
  for (int attempt = 0; attempt < 64; ++attempt) {
    const int port = pick(rng);
    bool free = true;
    for (uint32_t host : hosts) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(host);
      a.sin_port = htons(static_cast<uint16_t>(port));
      free = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      if (fd >= 0) ::close(fd);
      if (!free) break;
    }
    if (free) return port;
  }
  return 0;
}

}  // namespace tools::hostnet
