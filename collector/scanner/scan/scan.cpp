#include "collector/scanner/scan/scan.h"

#include <algorithm>

#include "collector/scanner/scan/knownports.h"
#include "library/fd/socket.h"
#include "library/format/format.h"

namespace collector::scanner::scan {

namespace {

// The text form of an address's bytes, as the address type prints it.
std::string HostText(const std::vector<uint8_t>& b) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (b.size() == 4 && ::inet_ntop(AF_INET, b.data(), buf, sizeof(buf))) return buf;
  if (b.size() == 16) {
    // An IPv4 address held in its IPv6 form prints as IPv4.
    static const uint8_t kV4InV6[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(b.begin(), b.begin() + 12, kV4InV6) &&
        ::inet_ntop(AF_INET, b.data() + 12, buf, sizeof(buf))) {
      return buf;
    }
    if (::inet_ntop(AF_INET6, b.data(), buf, sizeof(buf))) return buf;
  }
  if (b.empty()) return "<nil>";
  std::string out = "?";
  static const char* kHex = "0123456789abcdef";
  for (uint8_t c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

}  // namespace

std::string Result::String() const {
  using library::format::Sprintf;
  std::string s = Sprintf("Scan results for host %s\n", HostText(Host));
  if (!IsHostUp()) {
    s = Sprintf("%s\t%s\n", s, "Host is down");
  } else {
    s = Sprintf("%s\tHost is up with %s latency\n", s, Latency);
  }
  if (!Open.empty()) s = Sprintf("%s\t%s\t%s\t%s\n", s, "PORT", "STATE", "SERVICE");
  for (int64_t port : Open) {
    s = Sprintf("%s\t%s\t%s\t%s\n", s, pad(Sprintf("%d/tcp", port), 10), pad("OPEN", 10),
                DescribePort(port));
  }
  return s;
}

std::string_view DescribePort(int64_t port) {
  const internal::KnownPort* begin = internal::kKnownPorts;
  const internal::KnownPort* end = begin + internal::kKnownPortCount;
  auto it = std::lower_bound(begin, end, port,
                             [](const internal::KnownPort& k, int64_t p) { return k.port < p; });
  if (it == end || it->port != port) return {};
  return it->name;
}

std::string pad(std::string s, std::size_t n) {
  if (s.size() < n) s.append(n - s.size(), ' ');
  return s;
}

const std::vector<int64_t>& DefaultPorts() {
  static const std::vector<int64_t> ports = [] {
    std::vector<int64_t> v;
    v.reserve(internal::kKnownPortCount);
    for (std::size_t i = 0; i < internal::kKnownPortCount; ++i) {
      v.push_back(internal::kKnownPorts[i].port);
    }
    return v;
  }();
  return ports;
}

std::size_t KnownPortCount() { return internal::kKnownPortCount; }

}  // namespace collector::scanner::scan
