// Descriptors watched for input on one thread for the whole process, in place of a thread blocked
// in a read or an accept for each (the Linux host's signal relay, the internal port's listener):
//
//   auto listener = std::make_shared<fd::Fd>(...);  // non-blocking
//   runtime::WatchReadable(listener->get(), rt.StopToken(),
//                          [fd = listener->get()] { while (::accept4(fd, ...) >= 0) ...; },
//                          [listener] { listener->Close(); });
//
// on_readable runs on the watching thread each time fd has input (level-triggered): it takes
// what it can without blocking (the descriptor is non-blocking) and returns promptly, since
// every watched descriptor waits meanwhile. When stop is triggered the watch ends: on_end runs
// once on the watching thread, after any on_readable, and nothing runs for fd after it. The
// thread is the process's one watching thread (watch/watch.h), which also rings the real clock's
// timers, and exists only while something is watched.
#pragma once

#include <functional>
#include <stop_token>

#include "library/errors/errors.h"

namespace library::runtime {

// Starts watching fd until stop. A stop already requested runs on_end at once (on the caller's
// thread) and returns ErrStopped(); a descriptor that cannot be watched returns the error without
// running on_end.
[[nodiscard]] errors::ErrMsg WatchReadable(int fd, std::stop_token stop,
                                           std::function<void()> on_readable,
                                           std::function<void()> on_end);

}  // namespace library::runtime
