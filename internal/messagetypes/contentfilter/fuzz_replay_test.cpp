// The kept fuzz inputs of the content filters and the variable patterns, replayed: the seed
// corpus and every earlier finding.
#include <gtest/gtest.h>

#include "internal/messagetypes/contentfilter/fuzz/target.h"
#include "tools/fuzz/expect.h"

namespace internal::messagetypes::contentfilter::fuzz {
namespace {

TEST(ContentFilterFuzz, KeptInputsReplay) {
  tools::fuzz::ExpectKeptInputsReplay("internal/messagetypes/contentfilter/fuzz", FuzzOne, 3);
}

}  // namespace
}  // namespace internal::messagetypes::contentfilter::fuzz
