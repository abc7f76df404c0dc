// Random parsers and outputs for the randomised tests and the growth benchmark of the
// extractor: regular expressions, rules and record cuts drawn from a seeded generator, and
// command-output-like text.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>

#include "library/rawk/rawk_types.h"

namespace library::rawk::testing {

class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}

  int64_t Int(int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(rng_);
  }
  bool Chance(int percent) { return Int(0, 99) < percent; }
  template <class T, size_t N>
  const T& Pick(const T (&items)[N]) {
    return items[static_cast<size_t>(Int(0, N - 1))];
  }

  std::string Regex() {
    static const char* const kPieces[] = {
        "(\\w+)",      "(\\S+)",
        "\\s+",        "(\\d+)",
        "=",           ":",
        "^",           "$",
        "(.*)",        "([a-f0-9]+)",
        "(?P<n>\\w+)", "\\b",
        "(a|b|c)",     "x?",
        "[^,]*",       "(?i)name",
        "\\.",         " ",
        "(inet6?)",    "é",
        "(\\w+)?",     "(?:[0-9]{1,3}\\.){3}",
        "\\s*",        "(",
        "[",           "*",
        "a{2,1}",      "(?P<",
        "\\",
    };
    std::string re;
    int n = static_cast<int>(Int(0, 4));
    for (int i = 0; i < n; ++i) re += Pick(kPieces);
    // Mostly valid expressions; the last five pieces do not compile.
    return re;
  }

  RawkValue Value() {
    static const char* const kNames[] = {"a", "b", "name", "size", ""};
    static const char* const kFormats[] = {"",  "",   "",       "%s", "%s-%s",    "%d",    "%v%%",
                                           "%", "%q", "_blank", "%!", "%s%s%s%s", "%[2]s", "%-5s|"};
    static const char* const kArgs[] = {"$a", "$name", "$nothing", "lit", "", "$"};
    RawkValue v;
    v.Name = Pick(kNames);
    v.Index = Int(-2, 8);
    v.IndexEnd = Int(-3, 9);
    v.BeginPos = Int(-2, 12);
    v.EndPos = Int(-2, 14);
    v.RequireMinLength = Int(-1, 4);
    v.Format = Pick(kFormats);
    for (int i = static_cast<int>(Int(0, 3)); i > 0; --i) v.Value.push_back(Pick(kArgs));
    if (Chance(20)) {
      v.PostFormat = Pick(kFormats);
      for (int i = static_cast<int>(Int(0, 2)); i > 0; --i) v.PostValue.push_back(Pick(kArgs));
    }
    return v;
  }

  RawkRule Rule() {
    static const char* const kNext[] = {
        "",    "",     "", "nextrule", "done", "nextcommand", "nextfunction", "nextclassifier",
        "err", "other"};
    static const char* const kCounts[] = {">= 2", ">3", "=1",  "!= 0", "< 9",
                                          "=<4",  "3",  "> x", "~ 2",  ""};
    RawkRule r;
    if (Chance(80)) r.Regex = Regex();
    for (int i = static_cast<int>(Int(0, 3)); i > 0; --i) r.Values.push_back(Value());
    r.Next = Pick(kNext);
    r.Type = static_cast<ResultType>(Int(0, 4));  // 4 is no known type
    r.ResultListNewEntry = Chance(30);
    if (Chance(30)) r.NumFieldRequired.push_back(Pick(kCounts));
    return r;
  }

  Rawk Parser() {
    static const char* const kSeps[] = {"\n", "\n", "\n", "", ",", " ", "\r\n", "é"};
    static const char* const kRecordRegex[] = {"[^\\n]+", "\\w+=\\S*", "x*", "(", "^", "\\S+"};
    static const char* const kNext[] = {"", "done", "nextfunction", "nextrule"};
    static const char* const kKeys[] = {"a", "name", "size"};
    Rawk p;
    p.Mode = static_cast<RawkMode>(Int(0, 2));  // 2 is no known mode
    p.RecordSeparator = Pick(kSeps);
    if (Chance(15)) p.RecordSeparatorRegex = Pick(kRecordRegex);
    p.FieldSeparator = Chance(50) ? "" : Pick(kSeps);
    p.ConcatSeparator = ";";
    p.MergeSeparator = Chance(50) ? "" : "|";
    if (Chance(25)) p.BeginRegex = Regex();
    p.BeginRegexExclude = Chance(50);
    p.BeginSkip = Int(-2, 4);
    if (Chance(25)) p.EndRegex = Regex();
    p.EndRegexInclude = Chance(50);
    p.ResultListNewEntry = static_cast<ResultListNewEntryMode>(Int(0, 2));
    if (Chance(30)) {
      p.NextOnRequiredFieldsDefined = true;
      p.Next = Pick(kNext);
      for (int i = static_cast<int>(Int(0, 2)); i > 0; --i) p.RequiredFields.push_back(Pick(kKeys));
    }
    if (Chance(20)) p.ResetValueKeys.push_back(Pick(kKeys));
    for (int i = static_cast<int>(Int(0, 4)); i > 0; --i) p.LineRules.push_back(Rule());
    for (int i = static_cast<int>(Int(0, 2)); i > 0; --i) p.ContentRules.push_back(Rule());
    return p;
  }

  std::string Line() {
    static const char* const kTokens[] = {
        "name",         "=",    "a=1",  "b:2", "  ",   "\t",         "é",          "\xC2\xA0",
        "\xE3\x80\x80", "\xff", "\xc3", ",",   "inet", "10.0.0.1/8", "-rw-r--r--", "x",
        "xx",           "123",  "#",    "(",   "\\",   "",           "\r"};
    std::string line;
    int n = static_cast<int>(Int(0, 8));
    for (int i = 0; i < n; ++i) {
      if (i > 0 && Chance(70)) line += ' ';
      line += Pick(kTokens);
    }
    return line;
  }

  std::string Output(int lines) {
    std::string out;
    for (int i = 0; i < lines; ++i) out += Line() + "\n";
    return out;
  }

 private:
  std::mt19937 rng_;
};

}  // namespace library::rawk::testing
