#include "platform/procstats/procstats.h"

#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

namespace platform::procstats {

Stats Read() {
  Stats s;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    s.cpus = CPU_COUNT(&set);
  } else {
    s.cpus = static_cast<int64_t>(std::thread::hardware_concurrency());
  }
  if (s.cpus < 1) s.cpus = 1;
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "Threads:") {
      in >> s.threads;
    } else if (key == "VmRSS:") {
      uint64_t kb = 0;
      in >> kb;
      s.mem_bytes = kb * 1024;
    }
    in.ignore(1 << 16, '\n');
  }
  if (s.threads < 1) s.threads = 1;
  return s;
}

int64_t ThreadID() { return static_cast<int64_t>(::gettid()); }

}  // namespace platform::procstats
