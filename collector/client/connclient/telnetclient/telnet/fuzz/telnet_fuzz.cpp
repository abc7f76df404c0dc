// libFuzzer target of the telnet stream parser. Built and run by scripts/fuzz-telnet-conn.
#include <cstddef>
#include <cstdint>

#include "collector/client/connclient/telnetclient/telnet/fuzz/target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  collector::client::connclient::telnetclient::telnet::fuzz::FuzzOne(data, size);
  return 0;
}
