#include "library/ratelimit/burst.h"

#include <gtest/gtest.h>

#include <vector>

namespace library::ratelimit {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Takes n events: how many passed, and the counts reported with them.
struct Taken {
  int passed = 0;
  std::vector<std::uint64_t> reported;
};
Taken TakeN(Burst& b, int n) {
  Taken t;
  for (int i = 0; i < n; ++i) {
    auto a = b.Take();
    if (a.pass) ++t.passed;
    if (a.dropped > 0) t.reported.push_back(a.dropped);
  }
  return t;
}

TEST(BurstTest, WithoutATimerTheNextEventAfterTheWindowCarriesTheCount) {
  clock::FakeClock clk;
  Burst b(3, seconds(60), &clk);
  Taken t = TakeN(b, 10);
  EXPECT_EQ(t.passed, 3);
  EXPECT_TRUE(t.reported.empty());
  clk.Advance(seconds(60) - nanoseconds(1));
  t = TakeN(b, 2);  // still the first window
  EXPECT_EQ(t.passed, 0);
  clk.Advance(seconds(300));  // a window opens only with an event
  t = TakeN(b, 5);
  EXPECT_EQ(t.passed, 3);
  EXPECT_EQ(t.reported, std::vector<std::uint64_t>{9});
  clk.Advance(seconds(60));
  t = TakeN(b, 1);
  EXPECT_EQ(t.reported, std::vector<std::uint64_t>{2});
  EXPECT_EQ(b.TakeDropped(), 0u);
}

TEST(BurstTest, TheTimerReportsAtTheEndOfTheWindowOnce) {
  clock::FakeClock clk;
  std::vector<std::uint64_t> quiet;
  Burst b(2, seconds(60), &clk, [&](std::uint64_t n) { quiet.push_back(n); });
  Taken t = TakeN(b, 2);
  EXPECT_EQ(clk.Waiters(), 0u);  // nothing held back, nothing armed
  clk.Advance(seconds(10));
  t = TakeN(b, 4);
  EXPECT_EQ(t.passed, 0);
  clk.Advance(seconds(50) - nanoseconds(1));
  EXPECT_TRUE(quiet.empty());
  clk.Advance(nanoseconds(1));  // the window that opened at 0 s ends at 60 s
  EXPECT_EQ(quiet, std::vector<std::uint64_t>{4});
  t = TakeN(b, 3);  // a new window, nothing left to report
  EXPECT_EQ(t.passed, 2);
  EXPECT_TRUE(t.reported.empty());
  clk.Advance(seconds(60));
  EXPECT_EQ(quiet, (std::vector<std::uint64_t>{4, 1}));
  clk.Advance(seconds(600));
  EXPECT_EQ(quiet.size(), 2u);
}

TEST(BurstTest, ACountTakenByTheCallerIsNotReportedAgain) {
  clock::FakeClock clk;
  int quiet = 0;
  Burst b(1, seconds(60), &clk, [&](std::uint64_t) { ++quiet; });
  TakeN(b, 4);
  EXPECT_EQ(b.TakeDropped(), 3u);
  clk.Advance(seconds(60));
  EXPECT_EQ(quiet, 0);
  EXPECT_EQ(b.Take().dropped, 0u);
}

TEST(BurstTest, AReportPendingAtTheEndIsDropped) {
  clock::FakeClock clk;
  int quiet = 0;
  {
    Burst b(1, seconds(60), &clk, [&](std::uint64_t) { ++quiet; });
    TakeN(b, 3);
  }
  clk.Advance(seconds(120));
  EXPECT_EQ(quiet, 0);
}

}  // namespace
}  // namespace library::ratelimit
