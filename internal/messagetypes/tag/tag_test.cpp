#include "internal/messagetypes/tag/tag.h"

#include <gtest/gtest.h>

namespace internal::messagetypes::tag {
namespace {

using Names = std::vector<std::string>;

TEST(Tag, AppendTagSkipsKnownAndEmptyNames) {
  TagDetails curr{{"a", {"a", "manual", "c1"}}};
  auto r = AppendTag({"a"}, curr, "device", {"a", "", "b", "b"});
  EXPECT_EQ(r.tags, (Names{"a", "b"}));
  EXPECT_EQ(r.details["b"], (TagDetail{"b", "device", ""}));
  EXPECT_EQ(r.details["a"], (TagDetail{"a", "manual", "c1"}));
  // A detail whose name was not in the list is replaced.
  auto r2 = AppendTag({}, curr, "device", {"a"});
  EXPECT_EQ(r2.details["a"], (TagDetail{"a", "device", ""}));
  EXPECT_EQ(AppendTagDetail({}, {}, {TagDetail{"", "manual", ""}}).tags, Names{});
}

TEST(Tag, PutAndDelete) {
  TagEntry e;
  EXPECT_FALSE(e.TagExists("x"));
  EXPECT_TRUE(e.PutTagDetails({{"x", "manual", ""}}));
  EXPECT_FALSE(e.PutTagDetails({{"x", "manual", ""}}));
  EXPECT_TRUE(e.PutTagDetails({{"x", "device", ""}}));
  EXPECT_EQ(e.TagDetail_flat["x"].TagType, "device");
  e.Tag = {"y"};
  e.TagDetail_flat["y"] = {"y", "manual", ""};
  e.DeleteTagDetails({"x", "y"});
  EXPECT_TRUE(e.Tag.empty());
  EXPECT_TRUE(e.TagExists("x"));  // x was not in Tag
  EXPECT_FALSE(e.TagExists("y"));
}

TEST(Tag, Sync) {
  TagEntry e;
  e.Tag = {"a", "a"};
  e.Sync();
  EXPECT_EQ(e.Tag, (Names{"a", "a"}));
  EXPECT_EQ(e.TagDetail_flat["a"], (TagDetail{"a", "manual", ""}));
  TagEntry d;
  d.TagDetail_flat["k"] = {"k", "device", ""};
  d.Sync();
  EXPECT_EQ(d.Tag, (Names{"k"}));
}

TEST(Tag, NamesAndDetailsOfLists) {
  std::vector<TagDetail> list = {{"a", "manual", ""}, {"", "x", ""}, {"a", "device", ""}};
  EXPECT_EQ(GetTagNames(list), (Names{"a", "", "a"}));
  EXPECT_EQ(GetTagDetails(list)["a"].TagType, "device");
}

}  // namespace
}  // namespace internal::messagetypes::tag
