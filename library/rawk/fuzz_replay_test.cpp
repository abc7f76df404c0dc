// The extractor's kept fuzz inputs, replayed: the seed corpus and every earlier finding.
#include <gtest/gtest.h>

#include "library/rawk/fuzz/target.h"
#include "tools/fuzz/expect.h"

namespace library::rawk::fuzz {
namespace {

TEST(RawkFuzz, KeptInputsReplay) {
  tools::fuzz::ExpectKeptInputsReplay("library/rawk/fuzz", FuzzOne, 3);
}

// The seeds reach the rules: each one's parser extracts something from its output.
TEST(RawkFuzz, SeedsExtract) {
  for (const auto& [name, input] : Seeds()) {
    SCOPED_TRACE(name);
    tools::fuzz::Input in(input);
    const Rawk p = ReadParser(in);
    EXPECT_FALSE(p.LineRules.empty());
    (void)in.Small();
    if (in.Flag()) (void)in.Text();
    auto map = std::make_shared<ResultMap>();
    auto r = p.Run(in.Rest(), 0, map, {});
    EXPECT_TRUE(!map->empty() || !r.resultList.empty()) << name;
  }
}

}  // namespace
}  // namespace library::rawk::fuzz
