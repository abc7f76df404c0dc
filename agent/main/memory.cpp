#include "agent/main/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <memory>

namespace agent::main {

void LimitArenas() {
#if defined(__GLIBC__)
  ::mallopt(M_ARENA_MAX, kMallocArenas);
#endif
}

namespace {

#if defined(__GLIBC__)
void Check(library::runtime::Runtime& rt) {
  if (rt.StopRequested()) return;
  // Free chunks in the arenas' bins and at their tops; what the allocator mapped on its own for
  // large blocks is returned when they are freed.
  const struct mallinfo2 mi = ::mallinfo2();
  if (mi.fordblks > kReleaseAbove) ::malloc_trim(0);
  // On the clock's timer task: the check is short and needs no thread of its own.
  rt.Clock().AfterFunc(kReleasePeriod, [&rt] { Check(rt); });
}
#endif

}  // namespace

void ReleaseFreedMemory(library::runtime::Runtime& rt) {
#if defined(__GLIBC__)
  rt.Clock().AfterFunc(kReleasePeriod, [&rt] { Check(rt); });
#else
  (void)rt;
#endif
}

}  // namespace agent::main
