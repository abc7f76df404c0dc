#include <gtest/gtest.h>

#include "library/format/format.h"
#include "library/rawk/rawk_types.h"

namespace library::rawk {
namespace {

TEST(RawkBuilder, InitSetsDefaultsAndKeepsTheRest) {
  Rawk p;
  p.BeginRegex = "start";
  p.Mode = ModeExtractField;
  p.MergeSeparator = "|";
  p.AddLineRule("x");
  p.Init();
  EXPECT_EQ(p.Mode, ModeExtractRegex);
  EXPECT_EQ(p.ResultListNewEntry, ResultListNewEntryLine);
  EXPECT_EQ(p.RecordSeparator, "\n");
  EXPECT_EQ(p.ConcatSeparator, ";");
  EXPECT_EQ(p.MergeSeparator, "");
  EXPECT_TRUE(p.LineRules.empty());
  EXPECT_EQ(p.BeginRegex, "start");
}

TEST(RawkBuilder, RulesWithAndWithoutValues) {
  Rawk p;
  auto& ignoring = p.AddLineRule("^#");
  EXPECT_EQ(ignoring.Type, ResultTypeIgnore);
  auto& storing = p.AddLineRule("(\\w+)", {{.Name = "word", .Index = 1}});
  EXPECT_EQ(storing.Type, ResultTypeString);
  storing.SetType(ResultTypeList).SetNext("done").SetResultListNewEntry(true);
  storing.SetNumFieldRequried({">= 3", "< 2"});
  EXPECT_EQ(p.LineRules[1].Type, ResultTypeList);
  EXPECT_EQ(p.LineRules[1].Next, "done");
  EXPECT_TRUE(p.LineRules[1].ResultListNewEntry);
  EXPECT_EQ(p.LineRules[1].NumFieldRequired.size(), 2u);

  p.AddContentRule("(?P<k>\\w+)", {{.Name = "k", .Index = 1}});
  EXPECT_EQ(p.ContentRules.size(), 1u);
  EXPECT_FALSE(p.CheckForPostProcessing());

  RawkRule* post = p.AddPostRule({{.Name = "k", .Index = 1, .PostFormat = "%s!"}});
  ASSERT_NE(post, nullptr);
  EXPECT_EQ(post->Type, ResultTypeIgnore);
  EXPECT_TRUE(post->Regex.empty());
  EXPECT_TRUE(p.CheckForPostProcessing());
  EXPECT_EQ(p.AddPostRule(), &p.LineRules.back());

  // Post formats of content rules are not looked at.
  Rawk q;
  q.AddContentRule("x", {{.Name = "k", .PostFormat = "%s"}});
  EXPECT_FALSE(q.CheckForPostProcessing());
  EXPECT_EQ(q.AddPostRule(), nullptr);
}

TEST(RawkBuilder, FieldSeparatorSwitchesMode) {
  Rawk p;
  p.SetFieldSeparator(",");
  EXPECT_EQ(p.Mode, ModeExtractField);
  p.SetFieldSeparator("");
  EXPECT_EQ(p.Mode, ModeExtractRegex);
  EXPECT_EQ(p.SetRecordSeparatorRegex("\\w+"), nullptr);
  EXPECT_EQ(p.RecordSeparatorRegex, "\\w+");
}

TEST(RawkBuilder, RequiredFieldsAndResetKeysAppend) {
  Rawk p;
  p.SetNextOnRequiredFieldsDefined("done", {"a"});
  p.SetNextOnRequiredFieldsDefined("nextfunction", {"b", "c"});
  p.ResetKeys({"x"}).ResetKeys({"y"});
  EXPECT_TRUE(p.NextOnRequiredFieldsDefined);
  EXPECT_EQ(p.Next, "nextfunction");
  EXPECT_EQ(p.RequiredFields, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(p.ResetValueKeys, (std::vector<std::string>{"x", "y"}));
}

TEST(RawkBuilder, FieldTableOrderAndPrint) {
  std::vector<std::string_view> names;
  record::ForEachFieldDef<RawkValue>([&](const auto& f) { names.push_back(f.name); });
  EXPECT_EQ(names, (std::vector<std::string_view>{"Name", "Index", "IndexEnd", "BeginPos", "EndPos",
                                                  "Format", "Value", "PostFormat", "PostValue",
                                                  "RequireMinLength"}));
  EXPECT_EQ(record::FieldCount<Rawk>(), 18u);
  EXPECT_EQ(record::FieldCount<RawkRule>(), 6u);
  RawkValue v{.Name = "n", .Index = 2};
  EXPECT_EQ(format::ToStringPlus(v),
            "{Name:n Index:2 IndexEnd:0 BeginPos:0 EndPos:0 Format: Value:[] PostFormat: "
            "PostValue:[] RequireMinLength:0}");
}

}  // namespace
}  // namespace library::rawk
