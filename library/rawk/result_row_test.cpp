#include "library/rawk/result_row.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "library/format/format.h"
#include "library/rawk/result_list.h"

namespace library::rawk {
namespace {

TEST(ResultRow, ReadsLikeAMapInNameOrder) {
  ResultRow row;
  EXPECT_TRUE(row.empty());
  row.Set("size", "12");
  row.Set("name", "a b.txt");
  row.Set("owner", "");
  row.Set("size", "123456");  // replaced, longer
  row.Set("name", "x");       // replaced, shorter
  EXPECT_EQ(row.size(), 3u);
  EXPECT_EQ(row["size"], "123456");
  EXPECT_EQ(row.Get("name"), "x");
  EXPECT_TRUE(row.contains("owner"));
  EXPECT_EQ(row["owner"], "");
  EXPECT_FALSE(row.contains("group"));
  EXPECT_EQ(row["group"], "");
  EXPECT_EQ(row.find("group"), row.end());
  EXPECT_EQ(format::ToString(row), "map[name:x owner: size:123456]");

  std::vector<std::string> names;
  for (const auto& [k, v] : row) names.emplace_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"name", "owner", "size"}));

  EXPECT_EQ(row, (ResultRow{{"size", "123456"}, {"owner", ""}, {"name", "x"}}));
  EXPECT_NE(row, (ResultRow{{"size", "123456"}, {"name", "x"}}));
  EXPECT_EQ(row.erase("owner"), 1u);
  EXPECT_EQ(row.erase("owner"), 0u);
  EXPECT_EQ(row, (ResultRow{{"name", "x"}, {"size", "123456"}}));
}

TEST(ResultRow, ValuesTakenFromTheRowItself) {
  ResultRow row{{"a", std::string(100, 'a')}, {"b", "b"}};
  row.Set("c", row["a"]);  // the buffer grows while the value is read from it
  row.Set("b", row["c"].substr(0, 3));
  EXPECT_EQ(row["c"], std::string(100, 'a'));
  EXPECT_EQ(row["b"], "aaa");
  row.clear();
  EXPECT_TRUE(row.empty());
  EXPECT_EQ(row.begin(), row.end());
}

// The packed list against a plain vector of the same rows: rows of several name sets, values
// of every size (some larger than a block), cut back at many lengths and grown again.
TEST(ResultList, HoldsWhatAVectorOfRowsHolds) {
  std::mt19937 rng(7);
  const char* const names[] = {"name", "owner", "size", "a", ""};
  std::vector<ResultRow> want;
  ResultList got;
  auto check = [&] {
    ASSERT_EQ(got.size(), want.size());
    size_t i = 0;
    for (const auto row : got) {
      ASSERT_TRUE(row == want[i]) << i;
      ASSERT_TRUE(got[i] == want[i]) << i;
      for (const auto& [k, v] : want[i]) ASSERT_EQ(row.Get(k), v);
      ASSERT_EQ(row.Get("absent"), "");
      ++i;
    }
  };
  for (int round = 0; round < 40; ++round) {
    const int add = static_cast<int>(rng() % 60);
    for (int r = 0; r < add; ++r) {
      ResultRow row;
      for (const char* name : names) {
        if (rng() % 3 == 0) continue;
        const size_t len = rng() % 50 == 0 ? 70000 + rng() % 100 : rng() % 300;
        row.Set(name, std::string(len, static_cast<char>('a' + rng() % 26)));
      }
      want.push_back(row);
      got.push_back(row);
    }
    check();
    const size_t keep = want.empty() ? 0 : rng() % (want.size() + 1);
    want.resize(keep);
    got.truncate(keep);
    check();
  }
  const ResultList copy = got;
  EXPECT_EQ(copy, got);
  got.push_back(ResultRow{{"x", "1"}});
  EXPECT_FALSE(copy == got);

  const ResultList small = {{{"b", "2"}, {"a", "1"}}, {}};
  EXPECT_EQ(format::ToString(small), "[map[a:1 b:2] map[]]");
  EXPECT_EQ(small[1].size(), 0u);
  EXPECT_TRUE(small[0].contains("a"));
}

}  // namespace
}  // namespace library::rawk
