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
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "library/stringconv/integer.h"
#include "library/stringconv/stringconv.h"

namespace agent::main {

namespace stringconv = library::stringconv;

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
      const std::string_view text(line);
      const auto space = text.find(' ');
      if (space == std::string_view::npos || space < dash) continue;
      const auto from = stringconv::ParseUint<std::uintptr_t>(text.substr(0, dash), 16);
      const auto to =
          stringconv::ParseUint<std::uintptr_t>(text.substr(dash + 1, space - dash - 1), 16);
      current = {from.value, to.value};
      const std::string_view perms = text.substr(space + 1, 4);
      const auto slash = text.find('/');
      candidate = !from.err && !to.err && perms.size() == 4 && perms[1] == '-' &&
                  slash != std::string_view::npos && text.compare(slash, 5, "/dev/") != 0;
    } else if (candidate && line.rfind("Anonymous:", 0) == 0) {
      // "Anonymous:   4 kB". A count that cannot be read counts as pages changed: they stay.
      const std::string_view field =
          stringconv::TrimSpace(std::string_view(line).substr(colon + 1));
      const auto kb = stringconv::ParseUint64(field.substr(0, field.find(' ')));
      if (kb.err || kb.value != 0) close_mapping(true);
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
