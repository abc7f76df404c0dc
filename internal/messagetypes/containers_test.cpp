// The record encoding, the formatter, deep comparison, the document form and the JSON values
// agree on which fields are lists, maps and sets: named types derived from the standard
// containers included.
#include "library/record/containers.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <deque>
#include <list>
#include <map>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/messagetypes/document/document.h"
#include "internal/messagetypes/messagetypes.h"
#include "library/deep/deep.h"
#include "library/format/format.h"
#include "library/jsonconv/value.h"
#include "library/rawk/result_row.h"

namespace internal::messagetypes {
namespace {

namespace record = library::record;

struct Names : std::vector<std::string> {
  using std::vector<std::string>::vector;
};
struct Labels : std::map<std::string, std::string> {
  using std::map<std::string, std::string>::map;
};
struct Keys : std::set<std::string> {
  using std::set<std::string>::set;
};
struct Blob : std::vector<uint8_t> {
  using std::vector<uint8_t>::vector;
};
struct Point {
  int64_t X = 0;
  RECORD_FIELDS(Point, FIELD(X));
};

// Every reader asks the same question of a type and gets one answer.
template <class T>
constexpr int ContainerKinds() {
  return int(record::IsMap<T>) + int(record::IsSet<T>) + int(record::IsList<T>) +
         int(record::IsArray<T>);
}
static_assert(record::IsList<std::vector<int>> && record::IsList<Names> &&
              record::IsList<std::deque<int>>);
static_assert(record::IsMap<std::map<std::string, int>> &&
              record::IsMap<std::unordered_map<int, int>> && record::IsMap<Labels> &&
              record::IsMap<library::rawk::ResultRow>);
static_assert(record::IsSet<std::set<int>> && record::IsSet<std::unordered_set<int>> &&
              record::IsSet<Keys>);
static_assert(record::IsArray<std::array<int, 3>>);
static_assert(record::IsBytes<std::vector<uint8_t>> && record::IsBytes<Blob> &&
              record::IsBytes<std::vector<std::byte>> && !record::IsBytes<std::deque<uint8_t>>);
static_assert(ContainerKinds<std::string>() == 0 && ContainerKinds<const char*>() == 0 &&
              ContainerKinds<Point>() == 0 && ContainerKinds<int>() == 0);
static_assert(!record::IsList<std::string> && !record::IsList<std::array<int, 2>> &&
              !record::IsList<std::span<const int>> && !record::IsList<std::list<int>>);
// The formatter and the JSON values also take the other ranges as their elements.
static_assert(record::IsRange<std::span<const int>> && record::IsRange<std::list<int>> &&
              record::IsRange<int[3]> && record::IsRange<Keys> && record::IsRange<Names> &&
              !record::IsRange<Labels> && !record::IsRange<std::string> && !record::IsRange<Point>);
static_assert(ContainerKinds<Names>() == 1 && ContainerKinds<Labels>() == 1 &&
              ContainerKinds<Keys>() == 1 && ContainerKinds<std::array<int, 2>>() == 1 &&
              ContainerKinds<library::rawk::ResultRow>() == 1);

struct Holder {
  Names List;
  Labels Map;
  Keys Set;
  Blob Bytes;
  RECORD_FIELDS(Holder, FIELD(List), FIELD(Map), FIELD(Set), FIELD(Bytes));
};

Holder Sample() {
  Holder h;
  h.List = {"a", "b"};
  h.Map = {{"k", "v"}};
  h.Set = {"x"};
  h.Bytes = {1, 2};
  return h;
}

TEST(ContainersTest, NamedContainersAreTheSameKindToEveryReader) {
  const Holder h = Sample();

  Holder back;
  ASSERT_EQ(DecodeByte(Encode(h), back), nullptr);
  EXPECT_EQ(back.List, h.List);
  EXPECT_EQ(back.Map, h.Map);
  EXPECT_EQ(back.Set, h.Set);
  EXPECT_EQ(back.Bytes, h.Bytes);

  EXPECT_EQ(library::format::Sprintf("%+v", h), "{List:[a b] Map:map[k:v] Set:[x] Bytes:[1 2]}");
  EXPECT_EQ(document::ToDocument(h),
            R"({"List":["a","b"],"Map":{"k":"v"},"Set":{"x":{}},"Bytes":"AQI="})");
  EXPECT_EQ(library::jsonconv::ToValue(h), library::jsonconv::Value(library::jsonconv::Object{
                                               {"List", library::jsonconv::List{"a", "b"}},
                                               {"Map", library::jsonconv::Object{{"k", "v"}}},
                                               {"Set", library::jsonconv::List{"x"}},
                                               {"Bytes", "AQI="}}));

  // A named list is compared element by element, as a std::vector is.
  Holder other = h;
  other.List.push_back("c");
  other.Bytes[1] = 3;
  auto r = library::deep::ESEqual(h, other);
  EXPECT_EQ(r.changed, (std::set<std::string>{"List", "Bytes"}));
  ASSERT_FALSE(r.diffs.empty());
  EXPECT_EQ(r.diffs[0].Name, "List.slice[2].");
}

}  // namespace
}  // namespace internal::messagetypes
