// The agent process: start-up in its fixed order, the loopback guard that refuses a second
// agent on the host, and the shutdown steps.
#pragma once

#include <functional>
#include <string>

#include "internal/tolmapi/context.h"
#include "library/errors/errors.h"

namespace agent::main {

// The entry point: starts the shutdown coordinator, runs Initialize on a thread of its own and
// waits for the coordinator's command to stop; returns 0 once shutdown is complete.
int Main(int argc, const char* const* argv);

// The start-up sequence. Ends the process itself on a failure.
void Initialize(int argc, const char* const* argv);

// The shutdown steps, printed to standard output.
void terminate();

// Listens on 127.0.0.1 at port and closes every connection it accepts. Ends the process with 1
// when the port is taken (another agent holds it).
void bindInternalPort(const internal::tolmapi::Context& ctx, int port);

// The result caches are opened at start-up and saved at shutdown through these two calls; until
// the caches are installed they do nothing.
struct CacheHooks {
  std::function<void(const internal::tolmapi::Context&)> Initialize;
  std::function<library::errors::ErrMsg()> SaveCache;
};
void SetCacheHooks(CacheHooks hooks);

}  // namespace agent::main
