// The configuration file reader's kept fuzz inputs, replayed: the seed corpus and every earlier
// finding.
#include <gtest/gtest.h>

#include "agent/config/fuzz/target.h"
#include "tools/fuzz/expect.h"

namespace agent::config::fuzz {
namespace {

TEST(ConfigFileFuzz, KeptInputsReplay) {
  tools::fuzz::ExpectKeptInputsReplay("agent/config/fuzz", FuzzOne, 6);
}

}  // namespace
}  // namespace agent::config::fuzz
