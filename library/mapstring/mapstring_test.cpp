#include "library/mapstring/mapstring.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace library::mapstring {
namespace {

using jsonconv::Object;
using jsonconv::Value;
using ::testing::IsEmpty;

TEST(MapStringTest, ReadsTheObject) {
  const MapString ms(R"({"n":1000000,"s":"x","o":{"k":[1,2]},"z":null})");
  auto [map, err] = ms.ToMap();
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(map.size(), 4u);
  EXPECT_DOUBLE_EQ(map["n"].AsNumber(), 1e6);

  auto [strs, err2] = ms.ToMapStr();
  ASSERT_EQ(err2, nullptr);
  EXPECT_EQ(strs,
            (std::map<std::string, std::string>{{"n", "1e+06"},
                                                {"s", "x"},
                                                {"o", "{\n  \"k\": [\n    1,\n    2\n  ]\n}\n"},
                                                {"z", "<nil>"}}));

  auto [v, err3] = ms.Get("s");
  EXPECT_EQ(err3, nullptr);
  EXPECT_EQ(v, Value("x"));
  auto [missing, err4] = ms.Get("nope");
  EXPECT_EQ(err4, nullptr);
  EXPECT_TRUE(missing.IsNull());
}

TEST(MapStringTest, Put) {
  auto [text, err] = MapString(R"({"b": 1, "a": "x"})").Put("b", Value("<2>"));
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(text, R"({"a":"x","b":"\u003c2\u003e"})");
  EXPECT_EQ(MapString("{}").Put("k", Value(Object{{"x", Value(true)}})).text,
            R"({"k":{"x":true}})");
  // "null" reads as an empty object, so a member can be put into it.
  EXPECT_EQ(MapString("null").Put("k", Value(1)).text, R"({"k":1})");
}

TEST(MapStringTest, TextsThatAreNoObject) {
  for (const std::string bad : {"", "  ", "[1]", "\"s\"", "{"}) {
    const MapString ms(bad);
    auto [map, err] = ms.ToMap();
    EXPECT_NE(err, nullptr) << bad;
    EXPECT_THAT(map, IsEmpty());
    EXPECT_NE(ms.ToMapStr().err, nullptr) << bad;
    EXPECT_NE(ms.Get("a").err, nullptr) << bad;
    auto [text, err2] = ms.Put("a", Value(1));
    EXPECT_NE(err2, nullptr) << bad;
    EXPECT_EQ(text, "");
  }
}

TEST(NewMapStringTest, CompactText) {
  EXPECT_EQ(NewMapString(Object{{"b", Value(1.5)}, {"a", Value()}}), R"({"a":null,"b":1.5})");
  EXPECT_EQ(NewMapString(std::map<std::string, std::string>{{"k", "v"}}), R"({"k":"v"})");
  EXPECT_EQ(NewMapString(Object{{"x", Value(std::nan(""))}}), "");
}

}  // namespace
}  // namespace library::mapstring
