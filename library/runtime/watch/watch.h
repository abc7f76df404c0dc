// The process's one watching thread, beneath the clock and the runtime: it waits on descriptors
// for input (the Linux host's signal relay and the agent's internal port, through
// library/runtime/readable.h) and rings alarms at points of the monotonic clock (the real clock's
// timers), in place of a thread blocked for each:
//
//   watch::Alarm alarm([q] { q->RunDue(); });  // rings on the watching thread
//   alarm.Set(std::chrono::steady_clock::now() + std::chrono::seconds(30));
//
// What runs on the thread (a descriptor's reader, an alarm's ring) returns promptly, since
// everything else it watches waits meanwhile. The thread exists only while something is watched.
// On Windows the descriptors watched are sockets (the agent's internal port), on a thread of their
// own beside the alarms'.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

#include "library/errors/errors.h"

namespace library::runtime::watch {

// Watches fd (non-blocking) for input until stop. on_readable runs on the watching thread each
// time fd has input (level-triggered) and takes what it can without blocking. When stop is
// triggered (at once when it already is) the watch ends: on_end runs once on the watching thread,
// after any on_readable, and nothing runs for fd after it. A descriptor that cannot be watched
// returns the error without running on_end.
[[nodiscard]] errors::ErrMsg Add(int fd, std::stop_token stop, std::function<void()> on_readable,
                                 std::function<void()> on_end);

// A wake-up at a point of the monotonic clock: ring runs on the watching thread once the point
// set last has come. A ring may come early or twice (its owner looks at what is due); none is
// lost.
class Alarm {
 public:
  explicit Alarm(std::function<void()> ring);
  // Rings no more. A ring in progress may still end after it: ring must hold what it uses.
  ~Alarm();
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

  // In place of the point set before; one that has passed rings at once.
  void Set(std::chrono::steady_clock::time_point when);

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace library::runtime::watch
