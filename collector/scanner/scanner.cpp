#include "collector/scanner/scanner.h"

#include "collector/client/connclient/telnetclient/telnet/netconn.h"
#include "library/fd/socket.h"
#include "library/format/format.h"

namespace collector::scanner {

namespace errors = library::errors;
namespace telnet = client::connclient::telnetclient::telnet;

PortResult ScanPort(const std::string& ip, int64_t port, library::clock::Duration limit) {
  unsigned char buf[16];
  const bool v4 = ::inet_pton(AF_INET, ip.c_str(), buf) == 1;
  if (!v4 && ::inet_pton(AF_INET6, ip.c_str(), buf) != 1) {
    // Only addresses are probed: a name would be looked up first.
    return {scan::kPortStateUnknown,
            errors::Errorf("dial tcp %s:%d: invalid IP address", ip, port)};
  }
  const std::string address = v4 ? library::format::Sprintf("%s:%d", ip, port)
                                 : library::format::Sprintf("[%s]:%d", ip, port);
  auto [conn, err] = telnet::DialTCP(address, limit);
  if (err) {
    if (errors::Is(err, telnet::ErrConnectionRefused())) return {scan::kPortStateClosed, nullptr};
    return {scan::kPortStateUnknown, err};
  }
  (void)conn->Close();
  return {scan::kPortStateOpen, nullptr};
}

}  // namespace collector::scanner
