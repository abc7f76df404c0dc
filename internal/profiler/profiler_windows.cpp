// The profiler on Windows: the options are there and parse as everywhere, but the profile
// libraries (gperftools' allocator and CPU profiler, loaded on Linux by running the program
// again) have no form there, so no profile is ever taken. The triggers wait for signals that
// Windows never delivers; the listener is not started, and says so once.
#include <string>

#include "collector/log/logger.h"
#include "internal/profiler/options.h"
#include "internal/profiler/profiler.h"
#include "library/format/format.h"
#include "platform/platform.h"

namespace internal::profiler {
namespace {

using library::errors::UIError;

void Print(const std::string& text) { collector::log::PrintPlain(text); }

ErrMsg NotAvailable(const char* kind) {
  ErrMsg err =
      UIError(library::format::Sprintf("%s profiling is not available on this host", kind));
  Print(err->Error());
  return err;
}

}  // namespace

void SetRequestStore(RequestStore) {}

void PrepareProcess(int, const char* const*) { DefineFlags(); }

void Initialize(const std::string& service_name) { Initialize(service_name, Options{}); }

void Initialize(const std::string&, Options) {
  DefineFlags();
  const Flags& f = TheFlags();
  if (f.listen != nullptr && f.listen->Get()) {
    Print("profile listener is not available on this host");
  }
  if (f.profile != nullptr && f.profile->Get()) {
    Print(library::format::Sprintf(
        "initialize profiler (use kill -%d <pid> to profile memory or kill -%d <pid> to profile "
        "cpu for 10mins)",
        platform::kSignalProfileMem, platform::kSignalProfileCPU));
  }
}

ErrMsg RunCPUProfiler(const Request&) { return NotAvailable("cpu"); }
ErrMsg RunMemProfiler(const Request&) { return NotAvailable("heap"); }
ErrMsg SaveCPUProfiler(const Request&) { return UIError("Missing pprof data in cpuProfileBuffer"); }
ErrMsg SaveMemProfiler(const Request&) { return UIError("Missing pprof data in memProfileBuffer"); }

bool HeapProfilesSupported() { return false; }
int ListeningPort() { return 0; }
void ResetForTest() {}

}  // namespace internal::profiler
