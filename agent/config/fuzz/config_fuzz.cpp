// libFuzzer target of the configuration file reader. Built and run by scripts/fuzz-config-file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/config/fuzz/target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  agent::config::fuzz::FuzzOne(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
