// The port-scan result of one host, carried whole in the device-discovery result, its report
// text, and the known-port table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "library/clock/time.h"
#include "library/record/record.h"

namespace collector::scanner::scan {

using PortState = int64_t;
inline constexpr PortState kPortStateUnknown = 0;  // not determined
inline constexpr PortState kPortStateOpen = 1;
inline constexpr PortState kPortStateClosed = 2;
inline constexpr PortState kPortStateFiltered = 3;

struct Result {
  std::vector<uint8_t> Host;  // the IP address's bytes (4 or 16), as addresses travel
  std::vector<int64_t> Open;
  std::vector<int64_t> Closed;
  std::vector<int64_t> Filtered;
  std::string Manufacturer;
  std::string MAC;
  library::clock::Duration Latency{0};  // negative: the host is down
  std::string Name;

  // Latency is 0 or more.
  bool IsHostUp() const { return Latency >= library::clock::Duration::zero(); }
  // "Scan results for host ADDRESS", whether the host is up and with what latency, and a line
  // per open port with its service name. Closed and filtered ports are not written.
  std::string String() const;

  RECORD_FIELDS(Result, FIELD(Host), FIELD(Open), FIELD(Closed), FIELD(Filtered),
                FIELD(Manufacturer), FIELD(MAC), FIELD(Latency), FIELD(Name));
};

// The service name of a port from the known-port table; empty when it has none.
std::string_view DescribePort(int64_t port);
// Appends blanks to s until it is n bytes long.
std::string pad(std::string s, std::size_t n);
// Every port of the known-port table (made at the first call).
const std::vector<int64_t>& DefaultPorts();
// The number of rows of the known-port table.
std::size_t KnownPortCount();

}  // namespace collector::scanner::scan
