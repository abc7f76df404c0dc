// The process heap after bursts of work. The allocator keeps what the program frees for its next
// allocations, in one arena per thread that allocated at the same time as another: a collector
// pushing thousands of messages a second grows the message handlers to dozens of threads, and
// once the burst is over and they have ended, their arenas still hold most of what they freed
// (13 MB held free against 3 MB in use after a minute of it). Here the arenas are bounded, and
// what they hold free is handed back to the host once it passes a bound.
#pragma once

#include <cstddef>

#include "library/clock/clock.h"
#include "library/runtime/runtime.h"

namespace agent::main {

// Arenas of the allocator: before any thread starts.
inline constexpr int kMallocArenas = 2;
// Checked this often, from the start; handed back when more than this is held free.
inline constexpr library::clock::Duration kReleasePeriod = std::chrono::seconds(30);
inline constexpr std::size_t kReleaseAbove = 1 << 20;

// Bounds the allocator's arenas. Call first, while the process has one thread.
void LimitArenas();
// Checks every kReleasePeriod, on rt's clock until rt stops, whether the allocator holds more
// than kReleaseAbove free, and hands that back (malloc_trim). Once per process.
void ReleaseFreedMemory(library::runtime::Runtime& rt);

}  // namespace agent::main
