// The process's memory at rest.
//
// The pages of the program and its libraries: most of what start-up runs (the configuration,
// the caches, the link's TLS and gRPC set-up) never runs again, yet each page of it that
// start-up touched stays mapped: 17 MB of the 20 MB resident of an agent at rest were pages of
// its program file. Once start-up is over they are let go; the few that run again come back
// from the host's file cache.
//
// The heap after bursts of work: the allocator keeps what the program frees for its next
// allocations, in one arena per thread that allocated at the same time as another. A collector
// pushing thousands of messages a second grows the message handlers to dozens of threads, and
// once the burst is over and they have ended, their arenas still hold most of what they freed
// (16 MB held against 3.3 MB in use after a minute of it). Here the arenas are bounded, and what
// they hold free is handed back to the host once it passes a bound.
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
// Lets go of the pages of files that the process has mapped and not changed (the code and
// read-only data of the program and its libraries); the bytes of the mappings let go.
std::size_t ReleaseFilePages();
// Once start-up is over: after kReleasePeriod lets go of the file pages, then checks every
// kReleasePeriod, on rt's clock until rt stops, whether the allocator holds more than
// kReleaseAbove free, and hands that back (malloc_trim). Once per process.
void ReleaseFreedMemory(library::runtime::Runtime& rt);

}  // namespace agent::main
