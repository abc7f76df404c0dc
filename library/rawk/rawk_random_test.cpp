// Random parsers against random outputs: no crash, and the error contract holds. (How the work
// grows with the output is measured by the extractor's benchmark.)
#include <gtest/gtest.h>

#include "library/rawk/rawk_gen_test.h"

namespace library::rawk {
namespace {

using testing::Gen;

TEST(RawkRandom, NoCrashAndTheErrorContractHolds) {
  Gen g(20261215);
  int errors = 0, answered = 0;
  for (int i = 0; i < 3000; ++i) {
    Rawk p = g.Parser();
    std::string out = g.Output(static_cast<int>(g.Int(0, 12)));
    ResultList caller_rows;
    if (g.Chance(50)) caller_rows.push_back({{"prev", "row"}});
    ResultMapRef caller_map;
    if (g.Chance(50)) caller_map = std::make_shared<ResultMap>(ResultMap{{"a", "x"}});
    auto r = p.Run(out, g.Chance(5) ? 1 : 0, caller_map, caller_rows);
    ASSERT_FALSE(r.next.empty());
    ASSERT_GE(r.resultList.size(), caller_rows.size());
    ASSERT_TRUE(std::equal(caller_rows.begin(), caller_rows.end(), r.resultList.begin()));
    if (caller_map) {
      ASSERT_EQ(r.resultMap, caller_map);
    }
    if (r.err) {
      ++errors;
      ASSERT_EQ(r.next, "err");
      ASSERT_EQ(r.resultList.size(), caller_rows.size());
      ASSERT_EQ(r.resultMap, caller_map);
    } else {
      ++answered;
    }
  }
  // Both kinds of end were reached.
  EXPECT_GT(errors, 50);
  EXPECT_GT(answered, 1000);
}

}  // namespace
}  // namespace library::rawk
