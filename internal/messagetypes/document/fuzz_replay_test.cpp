// The kept fuzz inputs of the JSON reader and the document form, replayed: the seed corpus and
// every earlier finding.
#include <gtest/gtest.h>

#include "internal/messagetypes/document/fuzz/target.h"
#include "tools/fuzz/expect.h"

namespace internal::messagetypes::document::fuzz {
namespace {

TEST(JsonFuzz, KeptInputsReplay) {
  tools::fuzz::ExpectKeptInputsReplay("internal/messagetypes/document/fuzz", FuzzOne, 8);
}

}  // namespace
}  // namespace internal::messagetypes::document::fuzz
