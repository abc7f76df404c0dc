#include "library/generator/generator.h"

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <random>

#ifndef _WIN32
#include <pthread.h>
#endif

namespace library::generator {

std::string UUIDText(std::array<std::uint8_t, 16> b) {
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

namespace {

// Identifiers' bytes are drawn from the generator 64 identifiers at a time, per thread: a job
// names thousands of records in a row, and every draw also checks the process id (a system
// call). A forked child draws anew: it must not repeat its parent's identifiers.
constexpr size_t kDrawn = 64;
std::atomic<uint64_t> forks{0};

struct Pool {
  std::array<std::uint8_t, 16 * kDrawn> bytes{};
  size_t next = kDrawn;
  uint64_t fork = 0;
};

}  // namespace

std::string CreateID() {
  thread_local Pool pool;
#ifndef _WIN32
  static const bool watched = [] {
    return ::pthread_atfork(nullptr, nullptr, [] { forks.fetch_add(1); }) == 0;
  }();
  (void)watched;
#endif
  const uint64_t fork = forks.load(std::memory_order_relaxed);
  if (pool.next == kDrawn || pool.fork != fork) {
    if (RAND_bytes(pool.bytes.data(), static_cast<int>(pool.bytes.size())) != 1) {
      // The system generator is the fallback; an identifier is always given.
      std::random_device rd;
      for (auto& byte : pool.bytes) byte = static_cast<std::uint8_t>(rd());
    }
    pool.next = 0;
    pool.fork = fork;
  }
  std::array<std::uint8_t, 16> bytes{};
  std::copy_n(pool.bytes.begin() + static_cast<std::ptrdiff_t>(16 * pool.next), 16, bytes.begin());
  // Drawn bytes are used once.
  std::fill_n(pool.bytes.begin() + static_cast<std::ptrdiff_t>(16 * pool.next), 16, 0);
  ++pool.next;
  return UUIDText(bytes);
}

}  // namespace library::generator
