// The run of a parser: cuts, content rules, line rules, rows and answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "library/format/format.h"
#include "library/rawk/rawk_types.h"

namespace library::rawk {
namespace {

using ::testing::StartsWith;

RawkValue RunVal(std::string name, int64_t index, int64_t index_end = 0) {
  return RawkValue{.Name = std::move(name), .Index = index, .IndexEnd = index_end};
}

Rawk Parser() {
  Rawk p;
  p.Init();
  return p;
}

TEST(RawkRun, LaterRecordsReplaceEarlierValues) {
  Rawk p = Parser();
  p.SetMode(ModeExtractField);
  p.LineRules.push_back(RawkRule{.Values = {RunVal("second", 2)}, .Type = ResultTypeString});
  auto r = p.Run("a b\nc d\n", 0, nullptr, {});
  ASSERT_EQ(r.err, nullptr);
  EXPECT_EQ(*r.resultMap, (ResultMap{{"second", "d"}}));
  EXPECT_EQ(r.next, "nextrule");
  EXPECT_TRUE(r.resultList.empty());
}

TEST(RawkRun, EarlyAnswers) {
  auto caller = std::make_shared<ResultMap>(ResultMap{{"k", "v"}});
  ResultList rows = {{{"r", "1"}}};
  Rawk p = Parser();
  p.AddLineRule("(\\w+)", {RunVal("w", 1)});

  auto r = p.Run("some output", 2, caller, rows);
  EXPECT_EQ(r.next, "err");
  EXPECT_EQ(r.err, nullptr);
  EXPECT_EQ(r.resultMap, caller);
  EXPECT_EQ(r.resultList, rows);

  r = p.Run(" \n\t \n", 0, caller, rows);
  EXPECT_EQ(r.next, "nextrule");
  EXPECT_EQ(r.err, nullptr);
  EXPECT_EQ(*caller, (ResultMap{{"k", "v"}}));
  EXPECT_EQ(r.resultList, rows);

  r = Parser().Run("some output", 0, nullptr, rows);
  EXPECT_EQ(r.next, "err");
  EXPECT_EQ(r.err, nullptr);
  EXPECT_EQ(r.resultMap, nullptr);
}

TEST(RawkRun, BeginEndAndSkipCuts) {
  const std::string out = "head\nBEGIN\none\ntwo\nEND\ntail";
  struct Case {
    const char* name;
    std::string begin;
    bool exclude;
    std::string end;
    bool include;
    int64_t skip;
    std::string want;  // the records that count, joined by ","
  };
  const Case cases[] = {
      {"no cut", "", false, "", false, 0, "head,BEGIN,one,two,END,tail"},
      {"begin kept", "BEGIN", false, "", false, 0, "BEGIN,one,two,END,tail"},
      {"begin left out", "BEGIN", true, "", false, 0, "one,two,END,tail"},
      {"end left out", "BEGIN", true, "END", false, 0, "one,two"},
      {"end kept", "BEGIN", true, "END", true, 0, "one,two,END"},
      {"skip after the cuts", "BEGIN", false, "END", false, 1, "one,two"},
      {"negative skip drops nothing", "", false, "", false, -3, "head,BEGIN,one,two,END,tail"},
      {"begin matching nothing keeps all", "NOPE", false, "", false, 0,
       "head,BEGIN,one,two,END,tail"},
      {"an anchor alone never matches", "^", true, "$", false, 0, "head,BEGIN,one,two,END,tail"},
      {"end before begin is not searched", "one", false, "head", false, 0, "one,two,END,tail"},
  };
  for (const auto& c : cases) {
    Rawk p = Parser();
    p.SetBeginRegex(c.begin).SetBeginRegexExclude(c.exclude).SetBeginSkip(c.skip);
    p.SetEndRegex(c.end).SetEndRegexInclude(c.include);
    p.AddLineRule(".+", {RunVal("rec", 0)}).SetType(ResultTypeConcat);
    p.ConcatSeparator = ",";
    auto r = p.Run(out, 0, nullptr, {});
    ASSERT_EQ(r.err, nullptr) << c.name;
    EXPECT_EQ((*r.resultMap)["rec"], c.want) << c.name;
  }
}

TEST(RawkRun, SkippingEverythingAppliesNothing) {
  Rawk p = Parser();
  p.SetBeginSkip(2).ResetKeys({"gone"});
  p.AddLineRule(".+", {RunVal("rec", 0)});
  auto caller = std::make_shared<ResultMap>(ResultMap{{"gone", "kept"}});
  auto r = p.Run("a\nb", 0, caller, {});
  EXPECT_EQ(r.next, "nextrule");
  EXPECT_EQ(*caller, (ResultMap{{"gone", "kept"}}));

  p.SetBeginSkip(1);
  r = p.Run("a\nb", 0, caller, {});
  EXPECT_EQ(*caller, (ResultMap{{"gone", ""}, {"rec", "b"}}));
}

TEST(RawkRun, RecordCutting) {
  // No separator at all: every character is a record.
  Rawk chars;
  chars.AddLineRule(".", {RunVal("c", 0)}).SetType(ResultTypeConcat);
  chars.ConcatSeparator = "+";
  auto r = chars.Run("aé b", 0, nullptr, {});
  EXPECT_EQ((*r.resultMap)["c"], "a+é+b");

  // A separator expression: the records are its matches, the text between them is dropped.
  Rawk words = Parser();
  EXPECT_EQ(words.SetRecordSeparatorRegex("\\w+=\\d+"), nullptr);
  words.AddLineRule("(\\w+)=(\\d+)", {RunVal("k", 1), RunVal("v", 2)}).SetType(ResultTypeList);
  r = words.Run("a=1 junk b=2;c=3", 0, nullptr, {});
  EXPECT_EQ(
      r.resultList,
      (ResultList{{{"k", "a"}, {"v", "1"}}, {{"k", "b"}, {"v", "2"}}, {{"k", "c"}, {"v", "3"}}}));

  // A literal separator of several bytes.
  Rawk literal = Parser();
  literal.SetRecordSeparator("--");
  literal.AddLineRule("\\S+", {RunVal("r", 0)}).SetType(ResultTypeList);
  r = literal.Run("x--y----z", 0, nullptr, {});
  EXPECT_EQ(r.resultList, (ResultList{{{"r", "x"}}, {{"r", "y"}}, {{"r", "z"}}}));
}

TEST(RawkRun, ContentRulesRunOverTheWholeTextInMultiLineMode) {
  Rawk p = Parser();
  p.AddContentRule("^(\\w+)=(.*)$", {RunVal("key", 1), RunVal("val", 2)}).SetType(ResultTypeList);
  // Flags of their own are kept: without (?m), ^ only matches at the start.
  p.AddContentRule("(?i)^NAME=(\\w+)", {RunVal("first", 1)});
  auto r = p.Run("NAME=deb\nID=12\nbad line\nX=", 0, nullptr, {});
  ASSERT_EQ(r.err, nullptr);
  EXPECT_EQ(r.resultList, (ResultList{{{"key", "NAME"}, {"val", "deb"}},
                                      {{"key", "ID"}, {"val", "12"}},
                                      {{"key", "X"}, {"val", ""}}}));
  EXPECT_EQ(*r.resultMap, (ResultMap{{"first", "deb"}}));
  EXPECT_EQ(r.next, "nextrule");
}

TEST(RawkRun, ContentRuleMergingAndAbort) {
  Rawk p = Parser();
  p.SetMergeSeparator("|");
  p.AddContentRule("(\\w+):(\\w+)", {RunVal("a", 1), RunVal("b", 2)}).SetType(ResultTypeConcat);
  // The second match aborts (no group 3): its values and the rule's next state are dropped.
  p.AddContentRule("x(\\d)(\\d)?", {RunVal("n", 1), RunVal("m", 4)}).SetNext("done");
  auto caller = std::make_shared<ResultMap>(ResultMap{{"a", "0"}});
  auto r = p.Run("k:v q:w x1", 0, caller, {});
  EXPECT_EQ((*caller)["a"], "0;k|q");
  EXPECT_EQ((*caller)["b"], "v|w");
  EXPECT_EQ((*caller)["n"], "1");
  EXPECT_EQ(caller->count("m"), 0u);
  EXPECT_EQ(r.next, "nextrule");
}

TEST(RawkRun, ContentRuleDoneStopsContentRulesButNotLineRules) {
  Rawk p = Parser();
  p.AddContentRule("(\\d+)", {RunVal("num", 1)}).SetNext("done");
  p.AddContentRule("(\\w+)", {RunVal("never", 1)});
  p.AddLineRule("^zzz", {RunVal("line", 0)}).SetNext("nextfunction");
  auto r = p.Run("abc 42\nxyz", 0, nullptr, {});
  EXPECT_EQ(*r.resultMap, (ResultMap{{"num", "42"}}));
  EXPECT_EQ(r.next, "done");

  r = p.Run("abc 42\nzzz", 0, nullptr, {});
  EXPECT_EQ((*r.resultMap)["line"], "zzz");
  EXPECT_EQ(r.next, "nextfunction");
}

TEST(RawkRun, NextRuleRetiresAStringRuleButNotAListRule) {
  Rawk p = Parser();
  p.AddLineRule("v=(\\d)", {RunVal("once", 1)}).SetNext("nextrule");
  p.AddLineRule("v=(\\d)", {RunVal("each", 1)}).SetType(ResultTypeList).SetNext("nextrule");
  auto r = p.Run("v=1\nv=2\nv=3", 0, nullptr, {});
  EXPECT_EQ((*r.resultMap)["once"], "1");
  EXPECT_EQ(r.resultList, (ResultList{{{"each", "1"}}, {{"each", "2"}}, {{"each", "3"}}}));
  EXPECT_EQ(r.next, "nextrule");
}

TEST(RawkRun, TheLastMatchedListRuleGivesTheAnswer) {
  Rawk p = Parser();
  p.AddLineRule("^item (\\w+)", {RunVal("item", 1)}).SetType(ResultTypeList).SetNext("done");
  p.AddLineRule("^stop", {RunVal("stopped", 0)}).SetNext("nextfunction");
  p.AddLineRule("^item", {RunVal("after", 0)});
  auto r = p.Run("item a\nitem b\nstop\nitem c", 0, nullptr, {});
  EXPECT_EQ(r.resultList, (ResultList{{{"item", "a"}}, {{"item", "b"}}}));
  EXPECT_EQ((*r.resultMap)["stopped"], "stop");
  EXPECT_EQ((*r.resultMap)["after"], "item");
  EXPECT_EQ(r.next, "done");
}

TEST(RawkRun, OtherStatesMoveToTheNextRecord) {
  Rawk p = Parser();
  p.AddLineRule("(\\w+)", {RunVal("first", 1)}).SetNext("nextclassifier");
  p.AddLineRule("(\\w+)$", {RunVal("second", 1)});
  auto r = p.Run("a b\nc d", 0, nullptr, {});
  EXPECT_EQ(*r.resultMap, (ResultMap{{"first", "c"}}));
  EXPECT_EQ(r.next, "nextclassifier");
}

TEST(RawkRun, IgnoringRulesDropTheRecord) {
  Rawk p = Parser();
  p.AddLineRule("^#");
  p.AddLineRule("(\\w+)", {RunVal("w", 1)}).SetType(ResultTypeList);
  auto r = p.Run("# comment\nword\n#more", 0, nullptr, {});
  EXPECT_EQ(r.resultList, (ResultList{{{"w", "word"}}}));
}

TEST(RawkRun, RowsByLineAndByManualEntry) {
  // By line: each non-blank record with list values is one row; blank records change nothing.
  Rawk line = Parser();
  line.AddLineRule("(\\w+)=(\\w+)", {RunVal("k", 1), RunVal("v", 2)}).SetType(ResultTypeList);
  auto r = line.Run("a=1\n\n  \nb=2\nnoise\nc=3", 0, nullptr, {{{"old", "row"}}});
  EXPECT_EQ(r.resultList, (ResultList{{{"old", "row"}},
                                      {{"k", "a"}, {"v", "1"}},
                                      {{"k", "b"}, {"v", "2"}},
                                      {{"k", "c"}, {"v", "3"}}}));

  // Manual: values of several records gather until a rule that starts a new row.
  Rawk manual = Parser();
  manual.SetResultListNewEntry(ResultListNewEntryManual);
  manual.AddLineRule("^name: (\\S+)", {RunVal("name", 1)})
      .SetType(ResultTypeList)
      .SetResultListNewEntry(true);
  manual.AddLineRule("^size: (\\d+)", {RunVal("size", 1)}).SetType(ResultTypeList);
  r = manual.Run("name: a\nsize: 1\nname: b\nsize: 2\n", 0, nullptr, {});
  EXPECT_EQ(r.resultList,
            (ResultList{{{"name", "a"}, {"size", "1"}}, {{"name", "b"}, {"size", "2"}}}));
}

TEST(RawkRun, PostFormatsOnClosedRowsExceptNewEntryClosesAndOnTheMap) {
  Rawk p = Parser();
  p.SetResultListNewEntry(ResultListNewEntryManual);
  p.AddLineRule("^new (\\w+)", {RunVal("n", 1)})
      .SetType(ResultTypeList)
      .SetResultListNewEntry(true);
  p.AddLineRule("^host (\\w+)", {RunVal("host", 1)});
  RawkValue post = RunVal("tag", 0);
  post.PostFormat = "%s@%s";
  post.PostValue = {"$n", "$host"};
  p.AddPostRule({post});
  auto r = p.Run("host h1\nnew a\nnew b\nnew c", 0, nullptr, {});
  // a and b were closed by the next "new" (no post formats); c was closed at the end.
  EXPECT_EQ(r.resultList, (ResultList{{{"n", "a"}}, {{"n", "b"}}, {{"n", "c"}, {"tag", "c@"}}}));
  EXPECT_EQ(*r.resultMap, (ResultMap{{"host", "h1"}, {"tag", "@h1"}}));

  // By line, rows are closed by the next record and get the post format; records without list
  // values make no row.
  Rawk byline = Parser();
  byline.AddLineRule("^(\\w+)$", {RunVal("n", 1)}).SetType(ResultTypeList);
  byline.AddPostRule({post});
  r = byline.Run("x\n- -\ny", 0, nullptr, {});
  EXPECT_EQ(r.resultList, (ResultList{{{"n", "x"}, {"tag", "x@"}}, {{"n", "y"}, {"tag", "y@"}}}));
}

TEST(RawkRun, RequiredFields) {
  // Names from an earlier command are deleted first; the empty text counts as missing.
  Rawk p = Parser();
  p.SetNextOnRequiredFieldsDefined("nextfunction", {"os", "ver"});
  p.AddLineRule("^os=(.*)", {RunVal("os", 1)});
  p.AddLineRule("^ver=(.*)", {RunVal("ver", 1)});
  auto caller = std::make_shared<ResultMap>(ResultMap{{"os", "old"}, {"ver", "1"}});
  auto r = p.Run("os=linux\nver=", 0, caller, {});
  EXPECT_EQ(*caller, (ResultMap{{"os", "linux"}, {"ver", ""}}));
  EXPECT_EQ(r.next, "nextrule");

  r = p.Run("os=linux\nver=12\nos=other", 0, caller, {});
  EXPECT_EQ((*caller)["os"], "linux");
  EXPECT_EQ(r.next, "nextfunction");

  // With no required names, every matched rule sets the parser's state.
  Rawk any = Parser();
  any.SetNextOnRequiredFieldsDefined("done", {});
  any.AddLineRule("(\\w+)", {RunVal("w", 1)}).SetType(ResultTypeList).SetNext("nextclassifier");
  r = any.Run("a\nb", 0, nullptr, {});
  EXPECT_EQ(r.resultList, (ResultList{{{"w", "a"}}}));
  EXPECT_EQ(r.next, "done");
}

TEST(RawkRun, ColumnCountCondition) {
  Rawk p = Parser();
  p.SetFieldSeparator(",");
  p.LineRules.push_back(RawkRule{.Values = {RunVal("third", 3)}, .Type = ResultTypeList});
  p.LineRules.back().SetNumFieldRequried({">=3"});
  auto r = p.Run("a, b ,c\nd,e\n f , g , h , i", 0, nullptr, {});
  EXPECT_EQ(r.resultList, (ResultList{{{"third", "c"}}, {{"third", "h"}}}));
}

TEST(RawkRun, ErrorEndsGiveBackWhatTheCallerPassed) {
  ResultList rows = {{{"r", "1"}}};
  struct Case {
    const char* name;
    Rawk parser;
    std::string err_part;
  };
  auto good_list_rule = [](Rawk p) {
    p.AddLineRule("(\\w+)", {RunVal("w", 1)}).SetType(ResultTypeList);
    return p;
  };
  Rawk bad_sep = good_list_rule(Parser());
  bad_sep.RecordSeparatorRegex = "(";
  Rawk bad_begin = good_list_rule(Parser());
  bad_begin.BeginRegex = "[";
  Rawk bad_end = good_list_rule(Parser());
  bad_end.EndRegex = "a{2,1}";
  Rawk bad_rule = good_list_rule(Parser());
  bad_rule.AddLineRule("x(?P<n", {RunVal("n", 1)});
  Rawk bad_content = Parser();
  bad_content.AddContentRule("(\\w+)", {RunVal("w", 1)}).SetType(ResultTypeList);
  bad_content.AddContentRule("*", {RunVal("w", 1)});
  Rawk bad_count = good_list_rule(Parser());
  bad_count.SetMode(ModeExtractField);
  bad_count.LineRules.back().SetNumFieldRequried({"> x"});
  const Case cases[] = {
      {"record separator", bad_sep, "error parsing regexp"},
      {"begin", bad_begin, "error parsing regexp"},
      {"end", bad_end, "error parsing regexp"},
      {"line rule", bad_rule, "error parsing regexp"},
      {"content rule", bad_content, "error parsing regexp"},
      {"column count", bad_count, "Invalid number of fields required: invalid comparison value:x"},
  };
  for (const auto& c : cases) {
    auto r = c.parser.Run("one two\nthree", 0, nullptr, rows);
    EXPECT_EQ(r.next, "err") << c.name;
    ASSERT_NE(r.err, nullptr) << c.name;
    EXPECT_NE(r.err->Error().find(c.err_part), std::string::npos)
        << c.name << ": " << r.err->Error();
    EXPECT_EQ(r.resultMap, nullptr) << c.name;
    EXPECT_EQ(r.resultList, rows) << c.name;
  }
}

// An empty pattern matches at every position, once each. A format that takes in a value that
// grows at every match or record would do work that grows with their square, or doubles: the run
// fails once the formats have read and written 256 times the output (at least 256 KiB), while
// ordinary formats pass.
TEST(RawkRun, EmptyMatchesAndTheBoundOfFormatWork) {
  Rawk rows = Parser();
  rows.AddContentRule("", {RunVal("at", 0)}).SetType(ResultTypeList);
  auto r = rows.Run("ab\nc", 0, nullptr, {});
  ASSERT_EQ(r.err, nullptr);
  EXPECT_EQ(r.resultList.size(), 5u);  // before a, b, the line end, c and after c

  const std::string many_lines = [] {
    std::string out;
    for (int i = 0; i < 3000; ++i) out += "word" + std::to_string(i) + "\n";
    return out;
  }();
  struct Case {
    const char* name;
    RawkValue value;
    ResultType type;
    bool line_rule;
    std::string output;
    bool fails;
  };
  const auto formatted = [](const char* format, std::vector<std::string> args) {
    RawkValue v = RunVal("acc", 1);
    v.Format = format;
    v.Value = std::move(args);
    return v;
  };
  const Case cases[] = {
      {"doubling at every position", formatted("%s%s", {"$acc", "$acc"}), ResultTypeConcat, false,
       std::string(200, 'x'), true},
      {"copying a growing value at every record", formatted("%s", {"$acc"}), ResultTypeConcat, true,
       many_lines, true},
      {"ordinary format at every record", formatted("<%s>", {"$w"}), ResultTypeString, true,
       many_lines, false},
  };
  for (const auto& c : cases) {
    Rawk p = Parser();
    if (c.line_rule) {
      p.AddLineRule("(\\w+)", {RunVal("w", 1), c.value}).SetType(c.type);
    } else {
      p.AddContentRule("", {c.value}).SetType(c.type);
    }
    auto caller = std::make_shared<ResultMap>(ResultMap{{"acc", "a"}});
    r = p.Run(c.output, 0, caller, {});
    if (!c.fails) {
      EXPECT_EQ(r.err, nullptr) << c.name;
      EXPECT_EQ((*caller)["acc"], "<word2999>") << c.name;
      continue;
    }
    ASSERT_NE(r.err, nullptr) << c.name;
    EXPECT_THAT(r.err->Error(), StartsWith("formatted values exceed the limit of ")) << c.name;
    EXPECT_TRUE(errors::Is(r.err, ErrFormatBudget())) << c.name;
    EXPECT_EQ(r.next, "err") << c.name;
    EXPECT_EQ(r.resultMap, caller) << c.name;
  }
}

TEST(RawkRun, ARuleThatIsNeverTriedNeverFails) {
  Rawk p = Parser();
  p.AddLineRule("(\\w+)", {RunVal("w", 1)}).SetNext("done");
  p.AddLineRule("(", {RunVal("x", 1)});
  auto r = p.Run("word", 0, nullptr, {});
  EXPECT_EQ(r.err, nullptr);
  EXPECT_EQ(r.next, "done");
}

TEST(RawkRun, AParserIsOnlyRead) {
  Rawk p = Parser();
  p.AddLineRule("(\\w+)", {RunVal("w", 1)}).SetNext("nextrule");
  const Rawk before = p;
  (void)p.Run("a\nb", 0, nullptr, {});  // only what it leaves behind matters
  EXPECT_EQ(format::ToStringPlus(p), format::ToStringPlus(before));
}

}  // namespace
}  // namespace library::rawk
