// libFuzzer target of the content filters and the variable patterns. Built and run by
// scripts/fuzz-content-filter.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/messagetypes/contentfilter/fuzz/target.h"
#include "tools/fuzz/replay.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tools::fuzz::WriteSeedsWhenAsked(internal::messagetypes::contentfilter::fuzz::Seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  internal::messagetypes::contentfilter::fuzz::FuzzOne(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
