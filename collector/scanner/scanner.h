// The single-port TCP probe.
#pragma once

#include <cstdint>
#include <string>

#include "collector/scanner/scan/scan.h"
#include "library/clock/time.h"
#include "library/errors/errors.h"

namespace collector::scanner {

struct PortResult {
  scan::PortState state = scan::kPortStateUnknown;
  library::errors::ErrMsg err;
};

// Connects to the IP address (IPv4 or IPv6 text) and port within the time limit and closes the
// connection at once: open. A refused connection: closed, no error. Any other failure (a time
// limit that passed, an unreachable network, a text that is no IP address): not determined,
// with the error.
PortResult ScanPort(const std::string& ip, int64_t port, library::clock::Duration limit);

}  // namespace collector::scanner
