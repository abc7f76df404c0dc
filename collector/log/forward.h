// The two forwarders of the collector service type: they take the shipped log lines and the
// connection-log entries off their queues, gather them into batches and hand each batch to the
// submit hook that the service installs. While the service is disconnected from its upstream or
// a hook is unset they take nothing. A batch that fails stays and is offered again with what
// arrived since; once 2000 entries wait, only the newest 500 are kept.
//
// The log forwarder submits at most every 10 seconds (3 with the debug switch on), also an empty
// batch, and reports each failure on standard output. The connection-log forwarder gathers for
// at least 10 seconds per cycle, never submits an empty batch, and logs at most one failure in
// 5 minutes.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "collector/log/logger.h"
#include "collector/log/ship.h"
#include "library/clock/clock.h"
#include "library/errors/errors.h"
#include "library/runtime/runtime.h"

namespace collector::log {

inline constexpr size_t maxLogBufferEntries = 2000;
inline constexpr size_t compactionLogBufferEntries = 500;
inline constexpr size_t maxConnectionLogBufferEntries = 2000;
inline constexpr size_t compactionConnectionLogBufferEntries = 500;

using SubmitLogsHook = std::function<library::errors::PlainErr(const std::vector<LogEntry>&)>;
using SubmitConnectionLogsHook =
    std::function<library::errors::PlainErr(const std::vector<ConnectionLogEntry>&)>;

// The submit hooks (unset at start; the agent sets neither). Null unsets.
void SetSubmitLogsFunction(SubmitLogsHook hook);
void SetSubmitConnectionLogsFunction(SubmitConnectionLogsHook hook);

struct ForwarderOptions {
  library::clock::Clock* clock = nullptr;  // the host's clock when null
  std::shared_ptr<Writer> out{};           // the log forwarder's reports; standard output if null
  library::runtime::Runtime* runtime = nullptr;  // where they run; the process's when null
};

// Starts both forwarders as tasks of the runtime (Initialize does so in the collector service
// type), after stopping any that run. They read the queues that are current when they start.
void StartForwarders(const Context& ctx, ForwarderOptions options = {});
// Stops the forwarders and joins them; what they gathered and did not submit is dropped.
void StopForwarders();
// Whether the forwarders run.
bool ForwardersRunning();

}  // namespace collector::log
