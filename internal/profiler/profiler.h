// CPU and heap profiles of the running process on an operator's request, in the format the
// profiler library writes (read by google-pprof with the program's binary).
//
// Two command-line options switch it on: "-profile" (a profile per signal: SIGUSR1 takes a CPU
// profile of 10 minutes, SIGUSR2 a heap profile; each is written to a file under "pprof" in the
// working directory, or in service mode stored in the document store for the request that asked
// for it, found by a poller every 30 s) and "-profilelisten" (an HTTP listener on 127.0.0.1 with
// the pages /debug/pprof/, /debug/pprof/heap and /debug/pprof/profile?seconds=N).
//
// Nothing of the profile libraries (gperftools) is linked in, so that a process never asked for
// a profile pays nothing for them. Heap profiles need the profiling allocator in place from the
// process's start: PrepareProcess, first thing in main, runs the program again with it loaded
// when either option is given, and Initialize then turns tracking on for the life of the
// process. The CPU profiler is loaded on the first CPU profile.
//
// Everything the package prints goes to the plain logger (standard error, led by the local date
// and time), not to the console log.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/tolmapi/tolmapi.h"
#include "internal/tolmes/profiler/profiler.h"
#include "library/clock/clock.h"
#include "library/errors/errors.h"
#include "library/runtime/runtime.h"

namespace internal::profiler {

using library::errors::ErrMsg;
using Request = std::shared_ptr<internal::tolmes::profiler::Profiler>;

// The length of a CPU profile when the request gives none.
inline constexpr std::chrono::nanoseconds defaultCPUProfileDuration = std::chrono::minutes(10);

// What tests change; the defaults are the program's.
struct Options {
  std::string dir = "pprof";                     // where file mode saves (never created here)
  library::clock::Clock* clock = nullptr;        // the process clock when null
  library::runtime::Runtime* runtime = nullptr;  // the process runtime when null
  std::string listen_port;  // empty: ListenPort of the service's port; "0": any free port
};

// The profile repository of service mode. The programs that run as services install the
// document store's (internal/profiler/store); the agent runs in file mode and carries none.
struct RequestStore {
  // Stores an answer.
  std::function<ErrMsg(const internal::tolmapi::Context&, const Request& answer)> put;
  // A request for the service created since the time, or null.
  struct Found {
    Request request;
    ErrMsg err;
  };
  std::function<Found(const internal::tolmapi::Context&, const std::string& service,
                      const library::clock::Time& since)>
      next;
};
void SetRequestStore(RequestStore store);

// Defines "profile" and "profilelisten" on the process's option set; done when the package is
// loaded, and safe to call again.
void DefineFlags();

// First thing in main, before any thread starts and with every option of the program defined:
// when the command line gives "-profile" or "-profilelisten" and the profiling allocator
// (gperftools' tcmalloc, found by its path) is not loaded yet, runs the program again in this
// process (execv of /proc/self/exe, same arguments) with the allocator in LD_PRELOAD. The program
// run so takes that setting out of its environment again, so that its children do not inherit
// it. Returns when the process goes on as it is: no option, a command line that does not parse,
// the allocator loaded or missing (heap profiles then fail with an error).
void PrepareProcess(int argc, const char* const* argv);

// Once at start-up, after the command line was parsed and the service identity set: starts the
// signal triggers, the listener with "-profilelisten" and, with "-profile", profiling on request
// (file mode for the service types that are not services, "agent" among them; else service mode
// with its poller). The tasks run on the runtime until it stops.
void Initialize(const std::string& service_name);
void Initialize(const std::string& service_name, Options options);

// Takes one profile and saves it (to a file, or to the store for the request in service mode).
// A CPU profile lasts the request's Duration (when given and not zero), else 10 minutes, or
// until the runtime stops; what it gathered is saved then too.
ErrMsg RunCPUProfiler(const Request& request);
ErrMsg RunMemProfiler(const Request& request);
// Saves the last profile of the kind.
ErrMsg SaveCPUProfiler(const Request& request);
ErrMsg SaveMemProfiler(const Request& request);

// "5" and the service's port, or "50000" without one.
std::string ListenPort(const std::string& service_port);
// "<dir>/<service>-<address>-<YYYYmmddHHMMSS of local>-<kind>.pprof", kind "cpu" or "mem".
std::string ProfileFileName(const std::string& dir, const std::string& service,
                            const std::string& address, const library::clock::Time& local,
                            const std::string& kind);

// Whether heap profiles can be taken in this build (not under a sanitizer, whose allocator
// stands in the profiling one's place).
bool HeapProfilesSupported();

// For tests: the port the listener is serving on (0 when none), and the state as at start.
int ListeningPort();
void ResetForTest();

}  // namespace internal::profiler
