// The package's command-line options and the names it makes, shared by its two forms: the
// profiler of profiler.cpp and the Windows form (profiler_windows.cpp), which has no profiles.
#pragma once

#include "collector/flags/flags.h"

namespace internal::profiler {

// The values of "profile" and "profilelisten", set once DefineFlags ran.
struct Flags {
  collector::flags::BoolFlag* profile = nullptr;
  collector::flags::BoolFlag* listen = nullptr;
};
Flags& TheFlags();

}  // namespace internal::profiler
