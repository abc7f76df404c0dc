// libFuzzer target of the dispatch path. Built and run by scripts/fuzz-dispatch.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/dispatch/fuzz/target.h"
#include "tools/fuzz/replay.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tools::fuzz::WriteSeedsWhenAsked(agent::dispatch::fuzz::Seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  agent::dispatch::fuzz::FuzzOne(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
