// Running a program that the program's stop ends early (the Linux host's Execute runs every
// process this way, under its runtime's stop).
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

#include "platform/process/process.h"

namespace platform::process {

// How long a process group asked to end at a stop has before it is killed.
inline constexpr std::chrono::milliseconds kStopGrace{1000};

struct [[nodiscard]] StoppableResult {
  SpawnResult run;
  bool stopped = false;  // the stop came first and the process group was ended
};

// As Execute; when stop is requested first, the whole process group is asked to end (SIGTERM),
// killed (SIGKILL) when it has not ended kStopGrace later, and the run returns once the child is
// reaped.
StoppableResult ExecuteUntil(const SpawnRequest& request, std::stop_token stop,
                             const std::function<void()>& on_timeout = {});

}  // namespace platform::process
