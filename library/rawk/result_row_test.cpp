#include "library/rawk/result_row.h"

#include <gtest/gtest.h>

#include "library/format/format.h"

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

}  // namespace
}  // namespace library::rawk
