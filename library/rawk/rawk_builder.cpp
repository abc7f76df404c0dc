// The builder operations, for parsers made in code.
#include <utility>

#include "library/rawk/rawk_types.h"

namespace library::rawk {

RawkRule& RawkRule::SetType(ResultType t) {
  Type = t;
  return *this;
}

RawkRule& RawkRule::SetNext(NextState next) {
  Next = std::move(next);
  return *this;
}

RawkRule& RawkRule::SetResultListNewEntry(bool on) {
  ResultListNewEntry = on;
  return *this;
}

RawkRule& RawkRule::SetNumFieldRequried(std::vector<std::string> conditions) {
  NumFieldRequired = std::move(conditions);
  return *this;
}

Rawk& Rawk::Init() {
  Mode = ModeExtractRegex;
  ResultListNewEntry = ResultListNewEntryLine;
  RecordSeparator = "\n";
  ConcatSeparator = ";";
  MergeSeparator.clear();
  LineRules.clear();
  return *this;
}

namespace {
RawkRule MakeRule(RegexString regex, std::vector<RawkValue> values) {
  RawkRule rule;
  rule.Regex = std::move(regex);
  rule.Type = values.empty() ? ResultTypeIgnore : ResultTypeString;
  rule.Values = std::move(values);
  return rule;
}
}  // namespace

RawkRule& Rawk::AddLineRule(RegexString regex, std::vector<RawkValue> values) {
  return LineRules.emplace_back(MakeRule(std::move(regex), std::move(values)));
}

RawkRule& Rawk::AddContentRule(RegexString regex, std::vector<RawkValue> values) {
  return ContentRules.emplace_back(MakeRule(std::move(regex), std::move(values)));
}

RawkRule* Rawk::AddPostRule(std::vector<RawkValue> values) {
  if (!values.empty()) {
    RawkRule rule;
    rule.Values = std::move(values);
    rule.Type = ResultTypeIgnore;
    LineRules.push_back(std::move(rule));
  }
  return LineRules.empty() ? nullptr : &LineRules.back();
}

Rawk& Rawk::SetMode(RawkMode mode) {
  Mode = mode;
  return *this;
}

Rawk& Rawk::SetRecordSeparator(std::string sep) {
  RecordSeparator = std::move(sep);
  return *this;
}

errors::ErrMsg Rawk::SetRecordSeparatorRegex(RegexString regex) {
  RecordSeparatorRegex = std::move(regex);
  return nullptr;
}

Rawk& Rawk::SetFieldSeparator(std::string sep) {
  Mode = sep.empty() ? ModeExtractRegex : ModeExtractField;
  FieldSeparator = std::move(sep);
  return *this;
}

Rawk& Rawk::SetConcatSeparator(std::string sep) {
  ConcatSeparator = std::move(sep);
  return *this;
}

Rawk& Rawk::SetMergeSeparator(std::string sep) {
  MergeSeparator = std::move(sep);
  return *this;
}

Rawk& Rawk::SetBeginRegex(RegexString regex) {
  BeginRegex = std::move(regex);
  return *this;
}

Rawk& Rawk::SetBeginRegexExclude(bool exclude) {
  BeginRegexExclude = exclude;
  return *this;
}

Rawk& Rawk::SetBeginSkip(int64_t skip) {
  BeginSkip = skip;
  return *this;
}

Rawk& Rawk::SetEndRegex(RegexString regex) {
  EndRegex = std::move(regex);
  return *this;
}

Rawk& Rawk::SetEndRegexInclude(bool include) {
  EndRegexInclude = include;
  return *this;
}

Rawk& Rawk::SetResultListNewEntry(ResultListNewEntryMode mode) {
  ResultListNewEntry = mode;
  return *this;
}

Rawk& Rawk::SetNextOnRequiredFieldsDefined(NextState next, std::vector<std::string> fields) {
  Next = std::move(next);
  NextOnRequiredFieldsDefined = true;
  RequiredFields.insert(RequiredFields.end(), std::make_move_iterator(fields.begin()),
                        std::make_move_iterator(fields.end()));
  return *this;
}

Rawk& Rawk::ResetKeys(std::vector<std::string> keys) {
  ResetValueKeys.insert(ResetValueKeys.end(), std::make_move_iterator(keys.begin()),
                        std::make_move_iterator(keys.end()));
  return *this;
}

bool Rawk::CheckForPostProcessing() const {
  for (const auto& rule : LineRules) {
    for (const auto& v : rule.Values) {
      if (!v.PostFormat.empty()) return true;
    }
  }
  return false;
}

}  // namespace library::rawk
