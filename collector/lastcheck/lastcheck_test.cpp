#include "collector/lastcheck/lastcheck.h"

#include <gtest/gtest.h>

namespace collector::lastcheck {
namespace {

using std::chrono::seconds;

TEST(LastCheck, EntriesLiveOneMinuteFromStoring) {
  library::clock::FakeClock clock;
  Table t(clock);
  const auto long_ago = library::clock::Time::FromUnix(1, 0);
  t.SetCacheEntry("", "dns_name", "a.example", long_ago);
  clock.Advance(seconds(59));
  auto f = t.GetCacheEntry("", "dns_name", "a.example");
  EXPECT_TRUE(f.found);
  EXPECT_EQ(f.lastCheckAt, long_ago);
  clock.Advance(seconds(2));
  EXPECT_FALSE(t.GetCacheEntry("", "dns_name", "a.example").found);
}

TEST(LastCheck, StoringAgainRestartsTheLifetime) {
  library::clock::FakeClock clock;
  Table t(clock);
  t.SetCacheEntry("", "dns_name", "q", library::clock::Time::FromUnix(1, 0));
  clock.Advance(seconds(50));
  t.SetCacheEntry("", "dns_name", "q", library::clock::Time::FromUnix(2, 0));
  clock.Advance(seconds(50));
  auto f = t.GetCacheEntry("", "dns_name", "q");
  EXPECT_TRUE(f.found);
  EXPECT_EQ(f.lastCheckAt, library::clock::Time::FromUnix(2, 0));
}

TEST(LastCheck, OrganisationsKeepSeparateEntries) {
  library::clock::FakeClock clock;
  Table t(clock);
  t.SetCacheEntry("o1", "dns_name", "q", library::clock::Time::FromUnix(1, 0));
  EXPECT_TRUE(t.GetCacheEntry("o1", "dns_name", "q").found);
  EXPECT_FALSE(t.GetCacheEntry("o2", "dns_name", "q").found);
  EXPECT_EQ(CreateCacheEntryKey("", "dns_name", "q"), "#dns_name#q");
  t.setCacheEntry(nullptr);
  EXPECT_EQ(t.Size(), 1u);
}

TEST(LastCheck, SweepRemovesExpiredEntries) {
  library::clock::FakeClock clock;
  Table t(clock);
  t.SetCacheEntry("", "dns_name", "q", library::clock::Time::FromUnix(1, 0));
  clock.Advance(std::chrono::minutes(11));
  EXPECT_FALSE(t.GetCacheEntry("", "dns_name", "other").found);
  EXPECT_EQ(t.Size(), 0u);
}

}  // namespace
}  // namespace collector::lastcheck

namespace collector::lastcheck {
namespace {

TEST(LastCheck, ContextWithoutOrganisationUsesTheEmptyID) {
  library::clock::FakeClock clock;
  Table t(clock);
  t.SetCacheEntry(internal::tolmapi::Background(), "dns_name", "q",
                  library::clock::Time::FromUnix(3, 0));
  EXPECT_TRUE(t.GetCacheEntry("", "dns_name", "q").found);
  EXPECT_TRUE(t.GetCacheEntry(internal::tolmapi::Background(), "dns_name", "q").found);
}

}  // namespace
}  // namespace collector::lastcheck
