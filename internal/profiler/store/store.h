// The document store's profile repository as the profiler's request store, for the programs
// that run as services.
#pragma once

namespace internal::profiler::store {

// Installs it; call before the profiler's Initialize.
void Install();

}  // namespace internal::profiler::store
