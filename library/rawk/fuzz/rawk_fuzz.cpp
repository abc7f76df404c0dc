// libFuzzer target of the extractor. Built and run by scripts/fuzz-rawk.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "library/rawk/fuzz/target.h"
#include "tools/fuzz/replay.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tools::fuzz::WriteSeedsWhenAsked(library::rawk::fuzz::Seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  library::rawk::fuzz::FuzzOne(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
