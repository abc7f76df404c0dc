// Field extraction, formats and the column-count condition of one rule.
#include <gtest/gtest.h>

#include "library/rawk/rawk_types.h"

namespace library::rawk {
namespace {

RawkValue Val(std::string name, int64_t index, int64_t index_end = 0) {
  return RawkValue{.Name = std::move(name), .Index = index, .IndexEnd = index_end};
}

struct ExtractCase {
  const char* name;
  RawkValue value;
  std::string want;
};

TEST(ExtractField, RangesOverTheGroupsOfAMatch) {
  // The match "alpha-beta" of (\w+)-(\w+).
  const std::vector<std::string_view> fields = {"alpha-beta", "alpha", "beta"};
  RawkValue cut = Val("v", 0);
  cut.BeginPos = 2;
  cut.EndPos = 5;
  RawkValue cut_long = Val("v", 1);
  cut_long.BeginPos = 1;
  cut_long.EndPos = 100;
  RawkValue cut_beyond = Val("v", 1);
  cut_beyond.BeginPos = 9;
  cut_beyond.EndPos = 12;
  RawkValue no_cut = Val("v", 1);
  no_cut.BeginPos = 3;
  no_cut.EndPos = 3;
  RawkValue short_value = Val("v", 2);
  short_value.RequireMinLength = 5;
  RawkValue long_enough = Val("v", 2);
  long_enough.RequireMinLength = 4;
  const ExtractCase cases[] = {
      {"first group", Val("v", 1), "alpha"},
      {"two groups joined by a blank", Val("v", 1, 2), "alpha beta"},
      {"whole match", Val("v", 0), "alpha-beta"},
      {"to the last field", Val("v", 0, -1), "alpha-beta alpha beta"},
      {"end beyond the last field", Val("v", 2, 9), "beta"},
      {"index equal to the count", Val("v", 3), ""},
      {"negative index", Val("v", -2), ""},
      {"negative index into a range", Val("v", -2, 1), "alpha-beta alpha"},
      {"byte cut", cut, "pha"},
      {"cut past the end", cut_long, "lpha"},
      {"cut starting past the end", cut_beyond, ""},
      {"no cut when the end is not after the begin", no_cut, "alpha"},
      {"shorter than the minimum", short_value, ""},
      {"long enough", long_enough, "beta"},
  };
  Rawk p;
  for (const auto& c : cases) {
    RawkRule rule{.Values = {c.value}};
    ResultMap m{{"v", "old"}};
    ResultRow row;
    auto r = p.ExtractField(rule, fields, false, m, row);
    EXPECT_FALSE(r.aborted) << c.name;
    EXPECT_EQ(m["v"], c.want) << c.name;
    EXPECT_TRUE(row.empty()) << c.name;
  }
}

TEST(ExtractField, EmptyLeadingFieldsLeaveNoTraceAndTheSeparatorJoins) {
  Rawk p;
  p.FieldSeparator = ",";
  const std::vector<std::string_view> fields = {"x", "", "", "b", "", "c"};
  RawkRule rule{.Values = {Val("v", 1, -1)}};
  ResultMap m;
  ResultRow row;
  p.ExtractField(rule, fields, false, m, row);
  EXPECT_EQ(m["v"], "b,,c");
}

TEST(ExtractField, IndexBeyondTheFieldsAbortsAndKeepsEarlierValues) {
  Rawk p;
  const std::vector<std::string_view> fields = {"a b", "a", "b"};
  RawkRule rule{.Values = {Val("one", 1), Val("far", 4), Val("two", 2)}};
  ResultMap m;
  ResultRow row;
  auto r = p.ExtractField(rule, fields, false, m, row);
  EXPECT_TRUE(r.aborted);
  EXPECT_EQ(m, (ResultMap{{"one", "a"}}));
}

TEST(ExtractField, ValuesGoWhereTheTypeSays) {
  Rawk p;
  p.Init();
  p.MergeSeparator = "|";
  const std::vector<std::string_view> fields = {"x y", " x ", "y"};
  RawkRule concat{.Values = {Val("a", 1), Val("b", 2)}, .Type = ResultTypeConcat};
  ResultMap m{{"a", "1"}, {"b", "2"}};
  ResultRow row;
  auto r = p.ExtractField(concat, fields, false, m, row);
  EXPECT_TRUE(r.merging);
  EXPECT_EQ(m, (ResultMap{{"a", "1;x"}, {"b", "2|y"}}));

  // A first value for a name is stored as it is, and the empty text is joined like any other.
  ResultMap fresh{{"a", ""}};
  p.ExtractField(RawkRule{.Values = {Val("a", 1)}, .Type = ResultTypeConcat}, fields, false, fresh,
                 row);
  EXPECT_EQ(fresh["a"], "x");
  p.ExtractField(RawkRule{.Values = {Val("a", 3)}, .Type = ResultTypeConcat}, fields, true, fresh,
                 row);
  EXPECT_EQ(fresh["a"], "x|");

  ResultMap untouched{{"k", "v"}};
  p.ExtractField(RawkRule{.Values = {Val("a", 1)}, .Type = ResultTypeList}, fields, false,
                 untouched, row);
  EXPECT_EQ(row, (ResultRow{{"a", "x"}}));
  p.ExtractField(RawkRule{.Values = {Val("z", 1)}, .Type = ResultTypeIgnore}, fields, false,
                 untouched, row);
  EXPECT_EQ(untouched, (ResultMap{{"k", "v"}}));
  EXPECT_EQ(row.size(), 1u);
}

TEST(FormatRule, ArgumentsReferencesAndSpecialForms) {
  Rawk p;
  RawkValue two = Val("out", 1);
  two.Format = "%s/%s";
  two.Value = {"$dir", "file"};
  RawkValue missing = Val("gone", 1);
  missing.Format = "[%s]";
  missing.Value = {"$nothing"};
  RawkValue blank = Val("dir", 1);
  blank.Format = "_blank";
  RawkValue verbatim = Val("pct", 1);
  verbatim.Format = "100%s";
  RawkValue empty_arg = Val("e", 1);
  empty_arg.Format = "<%s>";
  empty_arg.Value = {""};
  RawkValue untouched = Val("keep", 1);
  RawkRule rule{.Values = {two, missing, blank, verbatim, empty_arg, untouched}};
  ResultMap m{{"dir", "/etc"}, {"keep", "k"}};
  p.FormatRule(rule, m);
  EXPECT_EQ(m, (ResultMap{{"dir", ""},
                          {"e", "<>"},
                          {"gone", "[]"},
                          {"keep", "k"},
                          {"out", "/etc/file"},
                          {"pct", "100%s"}}));
}

TEST(PostFormatRules, EveryLineRuleOnEveryMapButNotContentRules) {
  Rawk p;
  p.Init();
  RawkValue post = Val("full", 1);
  post.PostFormat = "%s=%s";
  post.PostValue = {"$k", "$v"};
  p.AddPostRule({post});
  RawkValue content_post = Val("c", 1);
  content_post.PostFormat = "content";
  p.AddContentRule("x", {content_post});
  ResultMap a{{"k", "1"}, {"v", "2"}};
  ResultMap b;
  p.PostFormatRules(a);
  p.PostFormatRules(b);
  EXPECT_EQ(a["full"], "1=2");
  EXPECT_EQ(b, (ResultMap{{"full", "="}}));
}

TEST(IsNumFieldRequiredValid, Conditions) {
  struct Case {
    std::vector<std::string> cond;
    int64_t count;
    bool want;
    std::string err;
  };
  const Case cases[] = {
      {{}, 0, true, ""},
      {{">= 3"}, 3, true, ""},
      {{">=3"}, 3, true, ""},
      {{" =>3 "}, 2, false, ""},
      {{"<= 3"}, 3, true, ""},
      {{"=<2"}, 3, false, ""},
      {{"!=3"}, 3, false, ""},
      {{">2"}, 3, true, ""},
      {{"<3"}, 3, false, ""},
      {{"=3"}, 3, true, ""},
      {{"= +3"}, 3, true, ""},
      {{">-1"}, 0, true, ""},
      {{"=3", ">9"}, 3, true, ""},  // only the first condition counts
      {{"3"}, 3, false, "invalid NumColRequired expression:3"},
      {{">="}, 3, false, "invalid NumColRequired expression:>="},
      {{">"}, 3, false, "invalid NumColRequired expression:>"},
      {{"> x"}, 3, false, "invalid comparison value:x"},
      {{">=3x"}, 3, false, "invalid comparison value:3x"},
      {{"> 99999999999999999999"}, 3, false, "invalid comparison value:99999999999999999999"},
      {{"~ 3"}, 3, false, "invalid comparator:~"},
  };
  for (const auto& c : cases) {
    RawkRule rule;
    rule.SetNumFieldRequried(c.cond);
    auto r = rule.IsNumFieldRequiredValid(c.count);
    std::string label = c.cond.empty() ? "(none)" : c.cond[0];
    if (c.err.empty()) {
      EXPECT_EQ(r.err, nullptr) << label;
      EXPECT_EQ(r.valid, c.want) << label;
    } else {
      ASSERT_NE(r.err, nullptr) << label;
      EXPECT_EQ(r.err->Error(), c.err) << label;
      EXPECT_EQ(r.err->GetLevel(), errors::kLevelError) << label;
    }
  }
}

}  // namespace
}  // namespace library::rawk
