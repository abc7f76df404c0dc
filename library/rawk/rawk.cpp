// The run of a parser over one command's output, and the work of one matched rule.
//
// Records and fields are views into the trimmed output; only values that are stored are
// copied. Every expression is compiled at most once per run, when it is first needed, so a
// rule that is never tried never fails the run.
#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include "library/format/format.h"
#include "library/rawk/rawk_types.h"
#include "library/rawk/text.h"
#include "library/regexstring/regexstring.h"
#include "library/stringconv/stringconv.h"

namespace library::rawk {

using regexstring::Regexp;
using stringconv::TrimSpace;

namespace {

bool StopsRules(std::string_view next) {
  return next == kNextDone || next == kNextCommand || next == kNextFunction;
}

std::string_view Lookup(const ResultMap& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string_view() : std::string_view(it->second);
}
std::string_view Lookup(const ResultRow& row, std::string_view key) { return row.Get(key); }
void Store(ResultMap& m, const std::string& key, std::string value) { m[key] = std::move(value); }
void Store(ResultRow& row, std::string_view key, std::string_view value) { row.Set(key, value); }

// The value of a format argument: "$name" looks the name up in m, anything else is literal.
template <class M>
std::string_view FormatArg(const std::string& arg, const M& m) {
  if (!arg.starts_with('$')) return arg;
  return Lookup(m, arg.substr(1));
}

// The work the formats of one run may do, in bytes read and written: kFormatGrowth times the
// output the run is on, and at least kFormatFloor. A format that takes a value stored before
// (its own included) copies that value again at every record or match it is applied on, so a
// value could grow at each one, and the work with the square of their number, or doubling.
constexpr size_t kFormatGrowth = 256;
constexpr size_t kFormatFloor = size_t{256} << 10;

// What is left of a run's format work; null (the public calls) is unbounded.
struct FormatBudget {
  size_t left = 0;
  size_t limit = 0;
  bool spent = false;  // a format was refused; the run fails
};

// Stores the formatted values of rule into m (the result map or a row), through Format/Value
// or PostFormat/PostValue. A format whose arguments, or whose text, would pass what is left of
// the budget is not applied and the budget is marked spent.
template <class M>
void ApplyFormats(const RawkRule& rule, M& m, std::string RawkValue::*fmt,
                  std::vector<std::string> RawkValue::*vals, FormatBudget* budget = nullptr) {
  for (const RawkValue& v : rule.Values) {
    const std::string& f = v.*fmt;
    if (f.empty()) continue;
    const auto& args = v.*vals;
    std::string out;
    if (f == "_blank") {
      // stored empty
    } else if (args.empty()) {
      out = f;
    } else {
      std::vector<std::string_view> texts;
      texts.reserve(args.size());
      size_t read = f.size();
      for (const auto& a : args) {
        texts.push_back(FormatArg(a, m));
        read += texts.back().size();
      }
      if (budget && (budget->spent || read > budget->left)) {
        budget->spent = true;
        return;
      }
      std::vector<format::Arg> erased;
      erased.reserve(texts.size());
      for (const auto& t : texts) erased.push_back(format::MakeArg(t));
      out = format::Vsprintf(f, erased);
      if (budget) {
        budget->left -= read;
        if (out.size() > budget->left) {
          budget->spent = true;
          return;
        }
        budget->left -= out.size();
      }
    }
    Store(m, v.Name, std::move(out));
  }
}

template <class M>
void ApplyPostFormats(const std::vector<RawkRule>& rules, M& m, FormatBudget* budget = nullptr) {
  for (const RawkRule& rule : rules) {
    ApplyFormats(rule, m, &RawkValue::PostFormat, &RawkValue::PostValue, budget);
  }
}

// True when the leftmost match of re in text is not empty (how a record "matches"); groups,
// when given, receives the whole match and every group. m is the caller's, reused.
bool Matches(const Regexp& re, std::string_view text, std::vector<std::string_view>* groups,
             regexstring::Match& m) {
  if (!re.FindInto(text, m, groups == nullptr) || m.Text().empty()) return false;
  if (groups) {
    groups->resize(m.Size());
    for (size_t g = 0; g < m.Size(); ++g) (*groups)[g] = m.Text(g);
  }
  return true;
}

// Parses a decimal integer with an optional sign.
std::optional<int64_t> ParseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  uint64_t u = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), u);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (neg) {
    if (u > kMax + 1) return std::nullopt;
    return u == kMax + 1 ? INT64_MIN : -static_cast<int64_t>(u);
  }
  if (u > kMax) return std::nullopt;
  return static_cast<int64_t>(u);
}

// The pieces of text between the occurrences of sep (not empty).
void SplitAt(std::string_view text, std::string_view sep, std::vector<std::string_view>& out) {
  size_t start = 0;
  for (size_t at; (at = text.find(sep, start)) != std::string_view::npos; start = at + sep.size()) {
    out.push_back(text.substr(start, at - start));
  }
  out.push_back(text.substr(start));
}

// The records of the content, read one after another: cut at a literal separator, into single
// characters (an empty separator), or listed (the matches of a separator expression). Only a
// listed content is held as a list: the others are found as they are read.
class Records {
 public:
  // Where a record starts: its number and, cut from the content, its offset (listed: its
  // number again).
  struct Cursor {
    size_t index = 0;
    size_t pos = 0;
  };

  Records(std::string_view content, std::string_view sep) : content_(content), sep_(sep) {
    mode_ = sep.empty() ? kChars : kCut;
  }
  explicit Records(std::vector<std::string_view> list) : mode_(kListed), list_(std::move(list)) {}

  // The record at c, moving c to the next one; false past the last.
  bool Next(Cursor& c, std::string_view& record) const {
    switch (mode_) {
      case kCut: {
        if (c.pos > content_.size()) return false;
        size_t at = sep_.size() == 1 ? content_.find(sep_[0], c.pos) : content_.find(sep_, c.pos);
        if (at == std::string_view::npos) at = content_.size();
        record = content_.substr(c.pos, at - c.pos);
        c.pos = at == content_.size() ? at + 1 : at + sep_.size();
        break;
      }
      case kChars: {
        if (c.pos >= content_.size()) return false;
        size_t n = std::max<size_t>(stringconv::DecodeRune(content_, c.pos).len, 1);
        record = content_.substr(c.pos, n);
        c.pos += n;
        break;
      }
      case kListed:
        if (c.pos >= list_.size()) return false;
        record = list_[c.pos++];
        break;
    }
    ++c.index;
    return true;
  }

  // The records from `from` up to (not including) record number `to`, as one text joined with
  // "\n": a slice of the content when it is cut at "\n", else put together in joined.
  std::string_view Join(Cursor from, size_t to, std::string& joined) const {
    std::string_view record;
    if (mode_ == kCut && sep_ == "\n") {
      const size_t begin = from.pos;
      size_t end = begin;
      while (from.index < to && Next(from, record))
        end = static_cast<size_t>(record.data() - content_.data()) + record.size();
      return content_.substr(begin, end - begin);
    }
    for (bool first = true; from.index < to && Next(from, record); first = false) {
      if (!first) joined.push_back('\n');
      joined.append(record);
    }
    return joined;
  }

 private:
  enum Mode { kCut, kChars, kListed } mode_;
  std::string_view content_, sep_;
  std::vector<std::string_view> list_;
};

// A column-count condition, read once: a comparator and a number.
struct CountCondition {
  enum Op { kGe, kLe, kNe, kGt, kLt, kEq } op = kGe;
  int64_t n = 0;
  errors::ErrMsg err;

  bool Holds(int64_t count) const {
    switch (op) {
      case kGe:
        return count >= n;
      case kLe:
        return count <= n;
      case kNe:
        return count != n;
      case kGt:
        return count > n;
      case kLt:
        return count < n;
      case kEq:
        return count == n;
    }
    return false;
  }
};

CountCondition ParseCountCondition(std::string_view text) {
  static constexpr std::pair<std::string_view, CountCondition::Op> kComparators[] = {
      {">=", CountCondition::kGe}, {"=>", CountCondition::kGe}, {"<=", CountCondition::kLe},
      {"=<", CountCondition::kLe}, {"!=", CountCondition::kNe}, {">", CountCondition::kGt},
      {"<", CountCondition::kLt},  {"=", CountCondition::kEq},
  };
  CountCondition c;
  std::string_view expr = TrimSpace(text);
  std::vector<std::string_view> words;
  detail::AppendFields(expr, words);
  std::string_view comparator, number;
  bool known = false;
  if (words.size() == 2) {
    comparator = words[0];
    number = words[1];
    for (const auto& [name, op] : kComparators) {
      if (name == comparator) {
        c.op = op;
        known = true;
        break;
      }
    }
  } else {
    for (const auto& [name, op] : kComparators) {
      if (expr.find(name) == std::string_view::npos) continue;
      if (expr.size() < name.size() + 1) {
        c.err = errors::Errorf("invalid NumColRequired expression:%v", expr);
        return c;
      }
      c.op = op;
      known = true;
      number = expr.substr(name.size());
      break;
    }
    if (!known) {
      c.err = errors::Errorf("invalid NumColRequired expression:%v", expr);
      return c;
    }
  }
  auto n = ParseInt(number);
  if (!n) {
    c.err = errors::Errorf("invalid comparison value:%v", number);
  } else if (!known) {
    c.err = errors::Errorf("invalid comparator:%v", comparator);
  } else {
    c.n = *n;
  }
  return c;
}

// One run's working state.
class Runner {
 public:
  Runner(const Rawk& p, ResultMapRef caller_map, ResultList list)
      : p_(p), caller_map_(std::move(caller_map)), list_(std::move(list)) {
    caller_len_ = list_.size();
    post_ = p_.CheckForPostProcessing();
  }

  RunResult Run(std::string_view content);

 private:
  // An error end: the caller's map and list as they were passed.
  RunResult Fail(errors::ErrMsg err) {
    list_.truncate(caller_len_);
    return {std::move(caller_map_), std::move(list_), std::string(kNextErr), std::move(err)};
  }
  RunResult Answer(ResultMapRef m, std::string_view next) {
    return {std::move(m), std::move(list_), std::string(next), nullptr};
  }

  void CloseRow(bool with_post) {
    if (row_.empty()) return;
    if (with_post && post_) ApplyPostFormats(p_.LineRules, row_, &budget_);
    list_.push_back(row_);
    row_.clear();  // keeps its room: the next row is likely as wide
  }

  // A list rule's formats work on the current row, the others' on the result map.
  void FormatRule(const RawkRule& rule) {
    if (rule.Type == ResultTypeList) {
      ApplyFormats(rule, row_, &RawkValue::Format, &RawkValue::Value, &budget_);
    } else {
      ApplyFormats(rule, *map_, &RawkValue::Format, &RawkValue::Value, &budget_);
    }
  }

  errors::ErrMsg BudgetSpent() const {
    if (!budget_.spent) return nullptr;
    return errors::Errorf("formatted values exceed the limit of %v bytes for this output",
                          budget_.limit);
  }

  bool RequiredDefined() const {
    if (!p_.NextOnRequiredFieldsDefined) return false;
    for (const auto& name : p_.RequiredFields) {
      auto it = map_->find(name);
      if (it == map_->end() || it->second.empty()) return false;
    }
    return true;
  }

  // The compiled expression of a line rule, compiled on first use.
  const Regexp* LineRuleRegexp(size_t i, errors::ErrMsg& err) {
    if (!line_regexps_[i]) {
      auto c = regexstring::Compile(p_.LineRules[i].Regex);
      if (c.err) {
        err = c.err;
        return nullptr;
      }
      line_regexps_[i] = std::move(c.re);
    }
    return &*line_regexps_[i];
  }

  // The first record from `from` on that the expression matches: found is set to it, and
  // stays unset when there is none.
  errors::ErrMsg FindRecord(const RegexString& expr, Records::Cursor from,
                            std::optional<Records::Cursor>& found) {
    auto c = regexstring::Compile(expr);
    if (c.err) return c.err;
    std::string_view record;
    for (Records::Cursor at = from; records_->Next(from, record); at = from) {
      if (Matches(c.re, record, nullptr, match_)) {
        found = at;
        break;
      }
    }
    return nullptr;
  }

  errors::ErrMsg ContentRules(std::string_view text);
  errors::ErrMsg LineRules(Records::Cursor from, size_t to);

  const Rawk& p_;
  ResultMapRef caller_map_;
  ResultList list_;
  size_t caller_len_ = 0;
  bool post_ = false;
  FormatBudget budget_;

  ResultMapRef map_;
  ResultRow row_;
  std::string next_;
  std::string last_list_next_;
  std::optional<Records> records_;
  regexstring::Match match_;  // reused by every match of a record
  std::vector<std::optional<Regexp>> line_regexps_;
  std::vector<std::optional<CountCondition>> conditions_;  // of the line rules, read once
};

RunResult Runner::Run(std::string_view content) {
  content = TrimSpace(content);
  if (content.empty()) return Answer(std::move(caller_map_), kNextRule);
  budget_.limit = std::max(content.size() * kFormatGrowth, kFormatFloor);
  budget_.left = budget_.limit;
  if (p_.ContentRules.empty() && p_.LineRules.empty()) {
    return Answer(std::move(caller_map_), kNextErr);
  }
  if (p_.NextOnRequiredFieldsDefined && caller_map_) {
    for (const auto& name : p_.RequiredFields) caller_map_->erase(name);
  }

  if (!p_.RecordSeparatorRegex.empty()) {
    auto c = regexstring::Compile(p_.RecordSeparatorRegex);
    if (c.err) return Fail(c.err);
    std::vector<std::string_view> list;
    c.re.ForEachMatch(content, [&](const regexstring::Match& m) {
      list.push_back(m.Text());
      return true;
    });
    records_.emplace(std::move(list));
  } else {
    records_.emplace(content, p_.RecordSeparator);
  }

  // The records that count: from `from` up to (not including) record number `to`.
  Records::Cursor from;
  size_t to = SIZE_MAX;
  std::string_view record;
  if (!p_.BeginRegex.empty()) {
    std::optional<Records::Cursor> at;
    if (auto err = FindRecord(p_.BeginRegex, from, at)) return Fail(err);
    if (at) {
      from = *at;
      if (p_.BeginRegexExclude) (void)records_->Next(from, record);
    }
  }
  if (!p_.EndRegex.empty()) {
    std::optional<Records::Cursor> at;
    if (auto err = FindRecord(p_.EndRegex, from, at)) return Fail(err);
    if (at) to = p_.EndRegexInclude ? at->index + 1 : at->index;
  }
  // A negative skip drops nothing. Only skip + 1 records are counted: whether there are more
  // than skip.
  uint64_t skip = p_.BeginSkip > 0 ? static_cast<uint64_t>(p_.BeginSkip) : 0;
  {
    uint64_t n = 0;
    for (Records::Cursor c = from; n <= skip && c.index < to && records_->Next(c, record);) ++n;
    if (n <= skip) return Answer(std::move(caller_map_), kNextRule);
  }
  for (uint64_t i = 0; i < skip; ++i) (void)records_->Next(from, record);

  map_ = caller_map_ ? caller_map_ : std::make_shared<ResultMap>();
  for (const auto& key : p_.ResetValueKeys) (*map_)[key].clear();

  if (!p_.ContentRules.empty()) {
    std::string joined;
    std::string_view text = records_->Join(from, to, joined);
    if (auto err = ContentRules(text)) return Fail(err);
    if (auto err = BudgetSpent()) return Fail(err);
  }

  if (!p_.LineRules.empty()) {
    if (auto err = LineRules(from, to)) return Fail(err);
    if (auto err = BudgetSpent()) return Fail(err);
  }

  CloseRow(true);
  list_.shrink_to_fit();
  if (post_) ApplyPostFormats(p_.LineRules, *map_, &budget_);
  if (auto err = BudgetSpent()) return Fail(err);
  return Answer(std::move(map_), next_.empty() ? kNextRule : std::string_view(next_));
}

errors::ErrMsg Runner::ContentRules(std::string_view text) {
  std::vector<std::string_view> groups;
  for (const RawkRule& rule : p_.ContentRules) {
    std::string expr = rule.Regex.HasFlags() ? rule.Regex.String() : "(?m)" + rule.Regex;
    auto c = regexstring::Compile(expr);
    if (c.err) return c.err;
    bool merging = false, matched = false, aborted = false;
    c.re.ForEachMatch(text, [&](const regexstring::Match& m) {
      matched = true;
      groups.resize(m.Size());
      for (size_t g = 0; g < m.Size(); ++g) groups[g] = m.Text(g);
      if (rule.ResultListNewEntry) CloseRow(false);
      auto r = p_.ExtractField(rule, groups, merging, *map_, row_);
      if (r.aborted) {
        aborted = true;
        return false;
      }
      FormatRule(rule);
      CloseRow(true);
      merging = r.merging;
      return !budget_.spent;
    });
    if (budget_.spent) return nullptr;
    if (!matched || aborted) continue;
    next_ = RequiredDefined() ? p_.Next : rule.Next;
    if (StopsRules(next_)) break;
  }
  return nullptr;
}

errors::ErrMsg Runner::LineRules(Records::Cursor from, size_t to) {
  const auto& rules = p_.LineRules;
  line_regexps_.resize(rules.size());
  conditions_.resize(rules.size());
  std::vector<bool> retired(rules.size(), false);
  std::vector<std::string_view> fields;
  bool stop = false;
  std::string_view record;
  for (Records::Cursor r = from;
       !stop && !budget_.spent && r.index < to && records_->Next(r, record);) {
    if (detail::IsBlank(record)) continue;
    if (p_.ResultListNewEntry == ResultListNewEntryLine) CloseRow(true);
    for (size_t i = 0; i < rules.size(); ++i) {
      const RawkRule& rule = rules[i];
      if (retired[i] && rule.Type != ResultTypeList) continue;
      if (rule.Regex.empty() && !rule.Values.empty() && rule.Values[0].Index == 0) continue;
      fields.clear();
      if (!rule.Regex.empty()) {
        errors::ErrMsg err;
        const Regexp* re = LineRuleRegexp(i, err);
        if (!re) return err;
        bool want_groups = p_.Mode == ModeExtractRegex && rule.Type != ResultTypeIgnore;
        if (!Matches(*re, record, want_groups ? &fields : nullptr, match_)) continue;
        if (rule.Type == ResultTypeIgnore) break;  // the record is ignored
      }
      if (p_.Mode == ModeExtractField) {
        if (rule.Type == ResultTypeIgnore) continue;
        // Field 0 is the record, then its pieces.
        fields.push_back(record);
        if (p_.FieldSeparator.empty()) {
          detail::AppendFields(record, fields);
        } else {
          SplitAt(record, p_.FieldSeparator, fields);
          for (size_t f = 1; f < fields.size(); ++f) fields[f] = TrimSpace(fields[f]);
        }
        if (!rule.NumFieldRequired.empty()) {
          auto& cond = conditions_[i];
          if (!cond) cond = ParseCountCondition(rule.NumFieldRequired.front());
          if (cond->err) return errors::Wrap(cond->err, "Invalid number of fields required");
          if (!cond->Holds(static_cast<int64_t>(fields.size() - 1))) continue;
        }
      } else if (p_.Mode != ModeExtractRegex) {
        fields.clear();
      }
      if (rule.ResultListNewEntry) CloseRow(false);
      if (p_.ExtractField(rule, fields, false, *map_, row_).aborted) continue;
      FormatRule(rule);

      if (RequiredDefined()) {
        next_ = p_.Next;
      } else if (rule.Type == ResultTypeList) {
        last_list_next_ = rule.Next;
        next_ = kNextRule;
      } else if (!rule.Regex.empty()) {
        next_ = rule.Next;
      }
      if (next_.empty()) continue;
      if (next_ == kNextRule) {
        retired[i] = true;
        continue;
      }
      if (StopsRules(next_)) stop = true;
      break;
    }
  }
  if (!last_list_next_.empty()) next_ = last_list_next_;
  return nullptr;
}

}  // namespace

RunResult Rawk::Run(std::string_view content, int64_t exitCode, ResultMapRef resultMap,
                    ResultList resultList) const {
  if (exitCode != 0) {
    return {std::move(resultMap), std::move(resultList), std::string(kNextErr), nullptr};
  }
  Runner runner(*this, std::move(resultMap), std::move(resultList));
  return runner.Run(content);
}

ExtractResult Rawk::ExtractField(const RawkRule& rule, std::span<const std::string_view> fields,
                                 bool merging, ResultMap& resultMap, ResultRow& currentRow) const {
  const int64_t count = static_cast<int64_t>(fields.size());
  const std::string_view joint = FieldSeparator.empty() ? std::string_view(" ") : FieldSeparator;
  // A value of one field is a view of it; only a value of several fields is put together, in a
  // buffer that lives on with the thread.
  thread_local std::string joined;
  for (const RawkValue& v : rule.Values) {
    if (v.Index > count) return {true, merging};
    int64_t last = v.IndexEnd == 0 ? v.Index : v.IndexEnd < 0 ? count - 1 : v.IndexEnd;
    // Positions outside the fields (a negative Index included) contribute nothing.
    int64_t first = std::max<int64_t>(v.Index, 0);
    last = std::min(last, count - 1);
    std::string_view text;
    bool in_buffer = false;
    for (int64_t i = first; i <= last; ++i) {
      std::string_view f = fields[static_cast<size_t>(i)];
      if (text.empty()) {
        text = f;
        in_buffer = false;
        continue;
      }
      if (!in_buffer) {
        joined.assign(text);
        in_buffer = true;
      }
      joined.append(joint);
      joined.append(f);
      text = joined;
    }
    if (v.BeginPos >= 0 && v.EndPos > v.BeginPos) {
      // A cut that starts beyond the text keeps nothing.
      auto b = static_cast<uint64_t>(v.BeginPos);
      auto e = std::min<uint64_t>(static_cast<uint64_t>(v.EndPos), text.size());
      text = b >= text.size() ? std::string_view() : text.substr(b, e - b);
    }
    std::string_view trimmed = TrimSpace(text);
    if (v.RequireMinLength > 0 && static_cast<int64_t>(trimmed.size()) < v.RequireMinLength) {
      trimmed = {};
    }
    switch (rule.Type) {
      case ResultTypeString:
        resultMap[v.Name].assign(trimmed);
        break;
      case ResultTypeConcat: {
        std::string& old = resultMap[v.Name];
        if (old.empty()) {
          old.assign(trimmed);
        } else {
          old.append(merging ? MergeSeparator : ConcatSeparator);
          old.append(trimmed);
        }
        merging = true;
        break;
      }
      case ResultTypeList:
        currentRow.Set(v.Name, trimmed);
        break;
      default:
        break;
    }
  }
  return {false, merging};
}

void Rawk::FormatRule(const RawkRule& rule, ResultMap& m) const {
  ApplyFormats(rule, m, &RawkValue::Format, &RawkValue::Value);
}

void Rawk::FormatRule(const RawkRule& rule, ResultRow& row) const {
  ApplyFormats(rule, row, &RawkValue::Format, &RawkValue::Value);
}

void Rawk::PostFormatRules(ResultMap& m) const { ApplyPostFormats(LineRules, m); }

void Rawk::PostFormatRules(ResultRow& row) const { ApplyPostFormats(LineRules, row); }

NumFieldCheck RawkRule::IsNumFieldRequiredValid(int64_t count) const {
  if (NumFieldRequired.empty()) return {true, nullptr};
  auto cond = ParseCountCondition(NumFieldRequired.front());
  if (cond.err) return {false, cond.err};
  return {cond.Holds(count), nullptr};
}

}  // namespace library::rawk
