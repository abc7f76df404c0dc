// The processor count gRPC sizes its thread pools by. gRPC starts one event-engine thread per
// processor of the host (between 2 and 32), each waiting for work for the life of the process,
// and sizes its executors and shards by the same count; the agent holds one link, which two
// serve. These definitions stand in for the library's own (the same functions of its support
// API, resolved to the program's definitions before the library's) and give it the host's count
// bounded to kGrpcCores.
#include <grpc/support/cpu.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#include <unistd.h>
#endif

#include <algorithm>

namespace {
constexpr long kGrpcCores = 2;
}

extern "C" unsigned gpr_cpu_num_cores(void) {
  static const unsigned cores = [] {
#ifdef _WIN32
    SYSTEM_INFO si;
    ::GetSystemInfo(&si);
    const long n = static_cast<long>(si.dwNumberOfProcessors);
#else
    const long n = ::sysconf(_SC_NPROCESSORS_CONF);
#endif
    return static_cast<unsigned>(std::clamp(n, 1L, kGrpcCores));
  }();
  return cores;
}

// The processor the calling thread runs on, below gpr_cpu_num_cores() (it picks the shard of
// per-processor counters).
extern "C" unsigned gpr_cpu_current_cpu(void) {
#ifdef _WIN32
  const int cpu = static_cast<int>(::GetCurrentProcessorNumber());
#else
  const int cpu = ::sched_getcpu();
#endif
  return cpu < 0 ? 0 : static_cast<unsigned>(cpu) % gpr_cpu_num_cores();
}
