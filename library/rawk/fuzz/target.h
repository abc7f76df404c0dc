// The extractor's fuzzing step, shared by the libFuzzer target (rawk_fuzz.cpp) and the replay
// of the kept inputs in the normal tests.
//
// An input is a parser and the output it runs on, as the collector sends both: the fields of
// the parser and of up to four line rules and two content rules (tools/fuzz/input.h reads
// them), then the command output. The parser runs on the output with a result map of its own.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "library/format/format.h"
#include "library/rawk/rawk_stream.h"
#include "library/rawk/rawk_types.h"
#include "tools/fuzz/input.h"

namespace library::rawk::fuzz {

inline const char* const kNextStates[] = {
    "", "done", "nextrule", "nextcommand", "nextfunction", "nextclassifier", "err"};

inline RawkValue ReadValue(tools::fuzz::Input& in) {
  RawkValue v;
  v.Name = in.Text();
  v.Index = in.Small();
  v.IndexEnd = in.Small();
  v.BeginPos = in.Small();
  v.EndPos = in.Small();
  v.Format = in.Text();
  for (size_t n = in.Below(3); n > 0; --n) v.Value.push_back(in.Text());
  v.PostFormat = in.Text();
  for (size_t n = in.Below(3); n > 0; --n) v.PostValue.push_back(in.Text());
  v.RequireMinLength = in.Small();
  return v;
}

inline RawkRule ReadRule(tools::fuzz::Input& in) {
  RawkRule r;
  r.Regex = in.Text();
  r.Next = kNextStates[in.Below(std::size(kNextStates))];
  r.Type = static_cast<ResultType>(in.Below(5));  // 4: a type the extractor does not know
  r.ResultListNewEntry = in.Flag();
  if (in.Flag()) r.NumFieldRequired.push_back(in.Text());
  for (size_t n = in.Below(4); n > 0; --n) r.Values.push_back(ReadValue(in));
  return r;
}

inline Rawk ReadParser(tools::fuzz::Input& in) {
  Rawk p;
  p.Init();
  p.Mode = static_cast<RawkMode>(in.Below(2));
  p.Next = kNextStates[in.Below(std::size(kNextStates))];
  p.NextOnRequiredFieldsDefined = in.Flag();
  for (size_t n = in.Below(3); n > 0; --n) p.RequiredFields.push_back(in.Text());
  if (in.Flag()) p.RecordSeparator = in.Text();
  if (in.Flag()) p.RecordSeparatorRegex = in.Text();
  if (in.Flag()) p.FieldSeparator = in.Text();
  if (in.Flag()) p.ConcatSeparator = in.Text();
  if (in.Flag()) p.MergeSeparator = in.Text();
  p.BeginRegex = in.Text();
  p.BeginRegexExclude = in.Flag();
  p.BeginSkip = in.Small();
  p.EndRegex = in.Text();
  p.EndRegexInclude = in.Flag();
  p.ResultListNewEntry = static_cast<ResultListNewEntryMode>(in.Below(2));
  for (size_t n = in.Below(3); n > 0; --n) p.ResetValueKeys.push_back(in.Text());
  for (size_t n = in.Below(5); n > 0; --n) p.LineRules.push_back(ReadRule(in));
  for (size_t n = in.Below(3); n > 0; --n) p.ContentRules.push_back(ReadRule(in));
  return p;
}

inline std::string RowsText(const ResultList& rows) {
  std::string out;
  for (const auto row : rows) out += format::Sprintf("%v ", row);
  return out;
}

// The answer of a run with its rows (those taken while it ran first), as text; the rows are
// left out of a failed run's.
inline std::string Answer(const RunResult& r, const std::string& taken) {
  std::string out = r.next + "|" + (r.err ? r.err->Error() : "") + "|";
  if (r.resultMap) out += format::Sprintf("%v", *r.resultMap);
  if (!r.err) out += "|" + taken + RowsText(r.resultList);
  return out;
}

inline bool BudgetError(const RunResult& r) { return errors::Is(r.err, ErrFormatBudget()); }

inline void FuzzOne(std::string_view data) {
  tools::fuzz::Input in(data);
  const Rawk p = ReadParser(in);
  const int64_t exit_code = in.Small();
  auto map = std::make_shared<ResultMap>();
  if (in.Flag()) (*map)["seen"] = in.Text();
  auto stream_map = std::make_shared<ResultMap>(*map);
  const std::string_view output = in.Rest();
  const RunResult whole = p.Run(output, exit_code, map, {});
  if (exit_code != 0 || BudgetError(whole)) return;
  // The same output read in pieces answers the same, but for the format bound, which is
  // reached sooner when it is reckoned on what has arrived.
  RawkStream s(p, stream_map, {});
  std::string taken;
  const size_t piece = 1 + data.size() % 13;
  for (size_t at = 0; at < output.size(); at += piece) {
    s.Write(output.substr(at, piece));
    if (at % 3 == 0) taken += RowsText(s.TakeRows());
  }
  const RunResult streamed = s.Finish();
  if (!BudgetError(streamed) && Answer(streamed, taken) != Answer(whole, "")) std::abort();
}

// The seed inputs, written with the fields in the order ReadParser takes them.
inline std::vector<std::pair<std::string, std::string>> Seeds() {
  using W = tools::fuzz::InputWriter;
  const auto value = [](W& w, const std::string& name, int index, const std::string& format,
                        std::vector<std::string> args) {
    w.Text(name).Small(index).Small(0).Small(0).Small(0).Text(format).Byte(args.size());
    for (const auto& a : args) w.Text(a);
    w.Text("").Byte(0).Small(0);
  };
  std::vector<std::pair<std::string, std::string>> out;
  {
    // ls -l: columns split at white space, one row per file.
    W w;
    w.Byte(1).Byte(0).Flag(false).Byte(0);                                 // mode, next, required
    w.Flag(false).Flag(false).Flag(false).Flag(false).Flag(false);         // separators
    w.Text("").Flag(false).Small(0).Text("").Flag(false).Byte(0).Byte(0);  // cuts, list, reset
    w.Byte(2);                                                             // two line rules
    w.Text("^[-d]").Byte(0).Byte(2).Flag(false).Flag(true).Text(">= 9").Byte(2);
    value(w, "owner", 3, "", {});
    value(w, "name", 9, "%s!", {"$owner"});
    w.Text("^total").Byte(2).Byte(3).Flag(false).Flag(false).Byte(0);
    w.Byte(0);  // content rules
    out.emplace_back(
        "ls-l", w.Small(0).Flag(false).Rest("total 8\n-rw-r--r-- 1 root root 12 Jan  1 00:00 a b\n"
                                            "drwxr-xr-x 2 user group 4096 Feb  2 12:00 dir\n"));
  }
  {
    // key=value pairs by named groups, between begin and end lines, with a content rule.
    W w;
    w.Byte(0).Byte(1).Flag(true).Byte(1).Text("id");
    w.Flag(false).Flag(false).Flag(true).Text(",").Flag(true).Text(";").Flag(true).Text("|");
    w.Text("^BEGIN").Flag(true).Small(1).Text("^END").Flag(false).Byte(1).Byte(1).Text("id");
    w.Byte(1);
    w.Text("(?P<k>\\w+)=(?P<v>\\S*)").Byte(0).Byte(1).Flag(true).Flag(false).Byte(1);
    value(w, "id", 2, "", {});
    w.Byte(1);
    w.Text("(?s)version (\\d+)\\.(\\d+)").Byte(0).Byte(0).Flag(false).Flag(false).Byte(1);
    value(w, "version", 1, "%s.%s", {"$version", "x"});
    out.emplace_back("key-value", w.Small(3).Flag(true).Text("old").Rest(
                                      "head\nBEGIN\nskip\nid=7 a=b\nid=8\nEND\nversion 1.22\n"));
  }
  {
    // Records cut by a pattern of their own.
    W w;
    w.Byte(0).Byte(0).Flag(false).Byte(0);
    w.Flag(true).Text("").Flag(true).Text("\\w+: \\d+").Flag(false).Flag(false).Flag(false);
    w.Text("").Flag(false).Small(-3).Text("").Flag(true).Byte(0).Byte(0);
    w.Byte(1).Text("(\\w+): (.*)").Byte(0).Byte(1).Flag(false).Flag(false).Byte(2);
    value(w, "v", 2, "", {});
    value(w, "none", -1, "_blank", {});
    w.Byte(0);
    out.emplace_back("record-regex", w.Small(0).Flag(false).Rest("a: 1\nb: 2\n\n\nc: 3\n"));
  }
  return out;
}

}  // namespace library::rawk::fuzz
