// The known-port table: rows in ascending port order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace collector::scanner::scan::internal {

struct KnownPort {
  int32_t port;
  const char* name;
};

extern const KnownPort kKnownPorts[];
extern const std::size_t kKnownPortCount;

}  // namespace collector::scanner::scan::internal
