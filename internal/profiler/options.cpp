#include "internal/profiler/options.h"

#include <string>

#include "internal/profiler/profiler.h"

namespace internal::profiler {
namespace {

const std::string kListenUsage =
    "profile listener on 127.0.0.1; a heap profile as a picture: curl -s "
    "http://127.0.0.1:50000/debug/pprof/heap > heap.prof && google-pprof --png <program> "
    "heap.prof > heap.png";

// The options belong to the package: defined when it is loaded.
const bool kFlagsDefined = (DefineFlags(), true);

}  // namespace

Flags& TheFlags() {
  static Flags* f = new Flags();
  return *f;
}

void DefineFlags() {
  (void)kFlagsDefined;
  auto& set = collector::flags::CommandLine();
  Flags& f = TheFlags();
  if (f.profile == nullptr) {
    f.profile = set.Bool("profile", false, "enable memory and cpu profiling on request").flag;
  }
  if (f.listen == nullptr) f.listen = set.Bool("profilelisten", false, kListenUsage).flag;
}

std::string ListenPort(const std::string& service_port) {
  return service_port.empty() ? "50000" : "5" + service_port;
}

std::string ProfileFileName(const std::string& dir, const std::string& service,
                            const std::string& address, const library::clock::Time& local,
                            const std::string& kind) {
  return dir + "/" + service + "-" + address + "-" + local.Format("20060102150405") + "-" + kind +
         ".pprof";
}

}  // namespace internal::profiler
