// The shutdown coordinator: turns the interrupt and terminate signals into an orderly stop.
//
// Parts of the program register a named handler with a command queue. At the first signal
// every handler is told "shutdown" in registration order, and the coordinator waits until
// each has reported with Completed, counting the reports down on the completion counter.
//
//   auto& done = shutdown::Initialize();
//   library::chans::Channel<std::string> cmds;
//   shutdown::RegisterShutdownHandler("agent", cmds);
//   cmds.Receive();                 // "shutdown"
//   ... stop ...
//   shutdown::Completed("agent");
#pragma once

#include <string>

#include "library/chans/channel.h"
#include "library/chans/waitgroup.h"
#include "library/errors/errors.h"

namespace collector::shutdown {

struct ShutdownHandler {
  std::string Name;
  library::chans::Channel<std::string> HandlerChan;
};

// Subscribes to the interrupt and terminate signals and starts the watcher. Returns the
// completion counter. Called once, first thing in the entry point; a failure to watch the
// signals is reported on standard error and the process runs on without them.
library::chans::WaitGroup& Initialize();

void RegisterShutdownHandler(const std::string& name,
                             library::chans::Channel<std::string> handler_chan);

// Reports the handler done; waits until the coordinator takes the report.
void Completed(const std::string& name);

// Tells every handler, then takes their reports. Run by the watcher at the first signal.
void StartShutdown();

// True once the shutdown has started.
bool ShutdownNow();

// Ends the process at once with code, from any task, after flushing standard output and
// standard error. The destructors of static objects do not run: they could wait for tasks that
// never end (the cache writers, calls in flight on the collector link).
[[noreturn]] void ExitProcess(int code);

}  // namespace collector::shutdown
