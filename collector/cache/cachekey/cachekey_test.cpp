#include "collector/cache/cachekey/cachekey.h"

#include <gtest/gtest.h>

#include <map>

namespace collector::cache::cachekey {
namespace {

TEST(CacheKey, ReadsBackWhatStringWrote) {
  struct Case {
    SDCacheKey key;
  } cases[] = {
      {{"svc", "own", "/etc/hosts"}},
      {{"svc", "own", "echo a # comment"}},  // a resource holding "#"
      {{"svc", "own", "a#b#c"}},
      {{"svc", "own", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StringToSDCacheKey(c.key.String()), c.key) << c.key.String();
  }
}

TEST(CacheKey, ShortTextsGiveTheEmptyKey) {
  for (const char* text : {"", "svc", "svc#own"}) {
    EXPECT_EQ(StringToSDCacheKey(text), SDCacheKey{}) << text;
  }
}

TEST(CacheKey, ResourcesWithHashStayApart) {
  // Two commands that differ only after a "#" must load as two entries.
  std::map<CmdCacheKey, int> loaded;
  const auto a = GetCmdCacheKey("svc", "own", "ls # one");
  const auto b = GetCmdCacheKey("svc", "own", "ls # two");
  loaded[StringToCmdCacheKey(a.String())] = 1;
  loaded[StringToCmdCacheKey(b.String())] = 2;
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[a], 1);
  EXPECT_EQ(loaded[b], 2);
}

TEST(BucketKey, HashIsThereWithoutContainer) {
  bucketkey::SDBucketKey k{{}, "10.0.0.1", ""};
  EXPECT_EQ(k.GetBucketKey(), "10.0.0.1#");
  k.ContainerID = "c1";
  EXPECT_EQ(k.GetBucketKey(), "10.0.0.1#c1");
  SDBucketCacheKey bk{k, {"n", "o", "r"}, ""};
  EXPECT_EQ(bk.GetBucketKey(), "10.0.0.1#c1");
  EXPECT_EQ(bk.String(), "n#o#r");
}

}  // namespace
}  // namespace collector::cache::cachekey
