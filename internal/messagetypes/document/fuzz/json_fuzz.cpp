// libFuzzer target of the JSON reader and the document form. Built and run by scripts/fuzz-json.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/messagetypes/document/fuzz/target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  internal::messagetypes::document::fuzz::FuzzOne(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
