#include "agent/main/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace agent::main {

void LimitArenas() {
#if defined(__GLIBC__)
  ::mallopt(M_ARENA_MAX, kMallocArenas);
#endif
}

std::size_t ReleaseFilePages() {
#if defined(__linux__)
  // The mappings that hold only what their files hold: not writable, backed by a file (its path
  // given; not a device), and no page of them copied and changed since. A page the process
  // changed in a private mapping is a copy of its own, counted as anonymous: the read-only part
  // of the relocated data, written before it was made read-only, and anything else mapped
  // writable and then protected keep all their pages. Dirty is not that: a file written shortly
  // before (a program installed minutes ago) has dirty pages in the host's cache until they are
  // written back, and those are the file's own.
  struct Range {
    std::uintptr_t from, to;
  };
  std::vector<Range> ranges;
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool candidate = false;
  Range current{};
  auto close_mapping = [&](bool copied) {
    if (candidate && !copied) ranges.push_back(current);
    candidate = false;
  };
  while (std::getline(smaps, line)) {
    // A mapping's first line: "from-to perms offset dev inode path"; then "Field: value" lines.
    const auto colon = line.find(':');
    const auto dash = line.find('-');
    if (dash != std::string::npos && (colon == std::string::npos || dash < colon)) {
      close_mapping(false);
      char* end = nullptr;
      current.from = std::strtoull(line.c_str(), &end, 16);
      current.to = std::strtoull(end + 1, &end, 16);
      const std::string perms = line.substr(static_cast<std::size_t>(end - line.c_str()) + 1, 4);
      const auto slash = line.find('/');
      candidate = perms.size() == 4 && perms[1] == '-' && slash != std::string::npos &&
                  line.compare(slash, 5, "/dev/") != 0;
    } else if (candidate && line.rfind("Anonymous:", 0) == 0) {
      if (std::strtoull(line.c_str() + colon + 1, nullptr, 10) != 0) close_mapping(true);
    }
  }
  close_mapping(false);
  std::size_t released = 0;
  for (const Range& r : ranges) {
    // The pages stay in the host's file cache; those used again are mapped again from there.
    if (::madvise(reinterpret_cast<void*>(r.from), r.to - r.from, MADV_DONTNEED) == 0) {
      released += r.to - r.from;
    }
  }
  return released;
#else
  return 0;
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
  rt.Clock().AfterFunc(kReleasePeriod, [&rt] {
    ReleaseFilePages();
#if defined(__GLIBC__)
    Check(rt);
#endif
  });
}

}  // namespace agent::main
