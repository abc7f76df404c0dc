// Figures of the running process, as the collector's ping reports them.
#pragma once

#include <cstdint>

namespace platform::procstats {

struct Stats {
  int64_t threads = 1;     // live threads, never below 1
  int64_t cpus = 1;        // logical processors the process may run on
  uint64_t mem_bytes = 0;  // resident memory obtained from the operating system
};

Stats Read();

// The calling thread's id as the host numbers its threads (what a debugger or the process list
// shows).
int64_t ThreadID();

}  // namespace platform::procstats
