#include "platform/procstats/procstats.h"

// clang-format off
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>
// clang-format on

#include <bit>

namespace platform::procstats {

Stats Read() {
  Stats s;
  DWORD_PTR mine = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &mine, &system)) {
    s.cpus = std::popcount(static_cast<uint64_t>(mine));
  }
  if (s.cpus < 1) s.cpus = 1;
  // The threads of this process, from a snapshot of the host's threads.
  const HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap != INVALID_HANDLE_VALUE) {
    const DWORD self = GetCurrentProcessId();
    int64_t n = 0;
    THREADENTRY32 e{};
    e.dwSize = sizeof e;
    for (BOOL ok = Thread32First(snap, &e); ok; ok = Thread32Next(snap, &e)) {
      if (e.th32OwnerProcessID == self) ++n;
    }
    CloseHandle(snap);
    s.threads = n;
  }
  if (s.threads < 1) s.threads = 1;
  PROCESS_MEMORY_COUNTERS pmc{};
  if (GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc)) {
    s.mem_bytes = static_cast<uint64_t>(pmc.WorkingSetSize);
  }
  return s;
}

int64_t ThreadID() { return static_cast<int64_t>(GetCurrentThreadId()); }

}  // namespace platform::procstats
