// The allocator settings of the agent, made while the program loads: before main runs and
// before any thread starts. Benchmarks of the agent's paths link this file too, so that they
// measure the heap the agent has.
//
// By default glibc hands a block of 128 KiB or more back to the system when it is freed, and the
// free top of a heap once it passes 128 KiB; it raises both bounds only after it has met a larger
// block, and trims again whenever a burst frees more than twice that. A message that carries a
// large content (file contents of up to 2 MiB travel in change records) is encoded, encrypted and
// handed to the link in buffers of that size, so each such message had its buffers faulted in
// from the system again, page by page: several times the work of encoding it. Blocks of up to
// 32 MiB now come from the heaps, and a heap keeps up to 32 MiB free at its top for the next
// messages. Memory at rest is unchanged: a heap that never held large messages never grows to
// these sizes.
//
// The C library's own header comes first: __GLIBC__ is defined by it, not by the compiler.
#include <cstdlib>
#if defined(__GLIBC__)
#include <malloc.h>

namespace {

constexpr int kLargeBlock = 32 << 20;  // glibc's own upper bound for the mmap threshold

[[maybe_unused]] const bool kAllocatorSet = [] {
  ::mallopt(M_MMAP_THRESHOLD, kLargeBlock);
  ::mallopt(M_TRIM_THRESHOLD, kLargeBlock);
  return true;
}();

}  // namespace
#endif
