#include "library/ratelimit/sometimes.h"

#include <gtest/gtest.h>

namespace library::ratelimit {
namespace {

TEST(SometimesTest, FirstCallRunsThenOncePerInterval) {
  clock::FakeClock clk;
  Sometimes s(std::chrono::minutes(5), &clk);
  int runs = 0;
  auto f = [&] { ++runs; };
  EXPECT_TRUE(s.Do(f));
  EXPECT_FALSE(s.Do(f));
  clk.Advance(std::chrono::minutes(5) - std::chrono::nanoseconds(1));
  EXPECT_FALSE(s.Do(f));
  clk.Advance(std::chrono::nanoseconds(1));
  EXPECT_TRUE(s.Do(f));
  EXPECT_FALSE(s.Do(f));
  EXPECT_EQ(runs, 2);
  s.Reset();
  EXPECT_TRUE(s.Do(f));
  EXPECT_EQ(runs, 3);
}

}  // namespace
}  // namespace library::ratelimit
