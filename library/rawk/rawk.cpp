// The run of a parser over one command's output, read whole or as it arrives (RawkStream), and
// the work of one matched rule.
//
// Records and fields are views into the trimmed output; only values that are stored are
// copied. Every expression is compiled at most once per run, when it is first needed, so a
// rule that is never tried never fails the run.
#include <algorithm>
#include <optional>
#include <utility>

#include "library/errors/mark.h"
#include "library/format/format.h"
#include "library/rawk/rawk_stream.h"
#include "library/rawk/rawk_types.h"
#include "library/rawk/text.h"
#include "library/regexstring/regexstring.h"
#include "library/stringconv/integer.h"
#include "library/stringconv/stringconv.h"

namespace library::rawk {

const errors::ErrMsg& ErrFormatBudget() {
  static const errors::ErrMsg e = errors::Sentinel("formatted values exceed the limit");
  return e;
}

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
  auto n = stringconv::TryParseInt64(number);
  if (!n) {
    c.err = errors::Errorf("invalid comparison value:%v", number);
  } else if (!known) {
    c.err = errors::Errorf("invalid comparator:%v", comparator);
  } else {
    c.n = *n;
  }
  return c;
}

// The last offset of s holding an ASCII byte that is not white space; npos when there is none.
// The trim of the output's end never reaches past such a byte, and no character runs across it.
size_t LastAsciiNonSpace(std::string_view s) {
  for (size_t i = s.size(); i > 0; --i) {
    const auto b = static_cast<unsigned char>(s[i - 1]);
    if (b < 0x80 && detail::SpaceAt(s, i - 1) == 0) return i - 1;
  }
  return std::string_view::npos;
}

// One run's working state. The output is read as it arrives (Feed), one record after another,
// unless the run needs it whole: content rules and a separator expression read all of it at
// once. Records are only read once nothing that may still arrive can change them: a record
// counts when its separator has arrived and an ASCII character that is not white space follows
// it (the trim of the output's end cannot reach it then), or once the output has ended.
class Runner {
 public:
  Runner(const Rawk& p, ResultMapRef caller_map, ResultList list)
      : p_(p), caller_map_(std::move(caller_map)), list_(std::move(list)) {
    caller_len_ = list_.size();
    post_ = p_.CheckForPostProcessing();
    whole_ = !p_.ContentRules.empty() || !p_.RecordSeparatorRegex.empty();
    line_regexps_.resize(p_.LineRules.size());
    conditions_.resize(p_.LineRules.size());
    retired_.assign(p_.LineRules.size(), false);
  }

  // Reads the output as far as it has arrived: text holds its bytes from offset base on, and
  // final says that the output ends there. Answers the offset of the first byte still needed:
  // the next call's text starts there or before.
  size_t Feed(std::string_view text, size_t base, bool final);
  // The answer, once the output has been fed with final set.
  RunResult Finish();
  // The rows closed so far (the caller's first), moved out of the run.
  ResultList TakeRows() {
    caller_len_ = 0;
    return std::exchange(list_, ResultList());
  }

 private:
  // An error end: the caller's map and list as they were passed.
  RunResult Fail(errors::ErrMsg err) {
    list_.truncate(caller_len_);
    return {std::move(caller_map_), std::move(list_), std::string(kNextErr), std::move(err)};
  }
  RunResult Answer(ResultMapRef m, std::string_view next) {
    return {std::move(m), std::move(list_), std::string(next), nullptr};
  }

  // The output read whole, from its trimmed text.
  RunResult RunWhole(std::string_view content);
  // The end of a run whose records were read: the last row closed, the post formats applied.
  RunResult Close();
  // The first steps once the output is known not to be blank; false when they end the run.
  bool Start();
  // Moves the state on over the records of the output known so far (see Window).
  struct Window;
  bool NextRecord(const Window& w, std::string_view& record);
  void ReadRecords(const Window& w);
  // The records that count begin: the result map is set and its reset keys emptied.
  void Ready() {
    ready_ = true;
    map_ = caller_map_ ? caller_map_ : std::make_shared<ResultMap>();
    for (const auto& key : p_.ResetValueKeys) (*map_)[key].clear();
  }
  void End(errors::ErrMsg err = nullptr) {
    state_ = kOver;
    if (err && !err_) err_ = std::move(err);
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

  // The format work of a run is bounded by the size of its output (known so far).
  void SetBudget(size_t output_size) {
    const size_t limit = std::max(output_size * kFormatGrowth, kFormatFloor);
    if (limit <= budget_.limit) return;
    budget_.left += limit - budget_.limit;
    budget_.limit = limit;
  }
  errors::ErrMsg BudgetSpent() const {
    if (!budget_.spent) return nullptr;
    return errors::Mark(
        errors::Errorf("formatted values exceed the limit of %v bytes for this output",
                       budget_.limit),
        ErrFormatBudget());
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
  // The line rules over one record that counts; stop is set when they end the run.
  errors::ErrMsg LineRecord(std::string_view record, bool& stop);

  const Rawk& p_;
  ResultMapRef caller_map_;
  ResultList list_;
  size_t caller_len_ = 0;
  bool post_ = false;
  bool whole_ = false;
  FormatBudget budget_;

  ResultMapRef map_;
  ResultRow row_;
  std::string next_;
  std::string last_list_next_;
  std::optional<Records> records_;  // the output read whole
  regexstring::Match match_;        // reused by every match of a record
  std::vector<std::optional<Regexp>> line_regexps_;
  std::vector<std::optional<CountCondition>> conditions_;  // of the line rules, read once
  std::vector<bool> retired_;                              // line rules that are done
  std::vector<std::string_view> fields_;

  // The output read as it arrives. Offsets are from the output's first byte.
  enum State { kStart, kBegin, kRecords, kOver } state_ = kStart;
  std::optional<RunResult> answer_;  // known before the end (the output read whole, or blank)
  errors::ErrMsg err_;
  std::optional<Regexp> begin_, end_;
  size_t scanned_ = 0;            // the output searched for its last ASCII non-space byte
  size_t last_ascii_ = SIZE_MAX;  // that byte
  size_t content_ = 0;            // where the trimmed output starts
  size_t at_ = 0;                 // the next record (kBegin: the next one tried as the begin)
  size_t index_ = 0;              // its number, counted from the output's first record
  size_t to_ = SIZE_MAX;
  uint64_t skip_ = 0;
  bool ready_ = false;  // the records that count have begun
};

// What Feed may read: text holds the output from offset base; records end at or before
// `last` (an offset), and a record without its separator counts only when final.
struct Runner::Window {
  std::string_view text;
  size_t base = 0;
  size_t last = 0;
  bool final = false;
};

// The record at at_ (moved to the next one's start); false when there is none yet.
bool Runner::NextRecord(const Window& w, std::string_view& record) {
  const std::string_view s = w.text;
  const size_t pos = at_ - w.base;
  const std::string_view sep = p_.RecordSeparator;
  size_t next;
  if (sep.empty()) {
    if (pos >= s.size()) return false;
    const size_t n = std::max<size_t>(stringconv::DecodeRune(s, pos).len, 1);
    record = s.substr(pos, n);
    next = pos + n;
  } else {
    if (pos > s.size()) return false;
    size_t found = sep.size() == 1 ? s.find(sep[0], pos) : s.find(sep, pos);
    if (found == std::string_view::npos) {
      if (!w.final) return false;
      found = s.size();
    }
    record = s.substr(pos, found - pos);
    next = found == s.size() ? found + 1 : found + sep.size();
  }
  if (!w.final && w.base + next > w.last) return false;
  at_ = w.base + next;
  return true;
}

size_t Runner::Feed(std::string_view text, size_t base, bool final) {
  if (state_ == kOver) return base + text.size();
  if (whole_) {
    if (!final) return base;
    answer_ = RunWhole(TrimSpace(text));
    state_ = kOver;
    return base + text.size();
  }
  Window w{.text = {}, .base = base, .last = 0, .final = final};
  if (final) {
    // The remainder holds what is left of the output, with a byte that is not white space
    // when the run has started.
    const std::string_view trimmed = TrimSpace(text);
    if (state_ == kStart) {
      if (trimmed.empty()) {
        answer_ = Answer(std::move(caller_map_), kNextRule);
        state_ = kOver;
        return base + text.size();
      }
      content_ = base + static_cast<size_t>(trimmed.data() - text.data());
    }
    w.text = text.substr(0, static_cast<size_t>(trimmed.data() - text.data()) + trimmed.size());
    w.last = base + w.text.size() + 1;
  } else {
    // Only what arrived since the last call is searched: an output without such a byte for
    // long would be searched again at every piece.
    const size_t from = std::max(scanned_, base) - base;
    const size_t found = LastAsciiNonSpace(text.substr(from));
    if (found != std::string_view::npos) last_ascii_ = base + from + found;
    scanned_ = base + text.size();
    const size_t last = last_ascii_ == SIZE_MAX ? std::string_view::npos : last_ascii_ - base;
    if (last == std::string_view::npos) {
      if (state_ != kStart) return state_ == kBegin ? content_ : at_;
      // Leading ASCII white space is trimmed whatever follows.
      size_t n = 0;
      while (n < text.size() && detail::SpaceAt(text, n) == 1 &&
             static_cast<unsigned char>(text[n]) < 0x80) {
        ++n;
      }
      return base + n;
    }
    w.text = text.substr(0, last + 1);
    w.last = base + last;
    if (state_ == kStart) {
      content_ = base + static_cast<size_t>(TrimSpace(w.text).data() - text.data());
    }
  }
  if (state_ == kStart && !Start()) return base + text.size();
  SetBudget(w.base + w.text.size() - content_);
  ReadRecords(w);
  if (state_ == kOver) return base + text.size();
  return state_ == kBegin ? content_ : at_;
}

bool Runner::Start() {
  if (p_.ContentRules.empty() && p_.LineRules.empty()) {
    answer_ = Answer(std::move(caller_map_), kNextErr);
    state_ = kOver;
    return false;
  }
  if (p_.NextOnRequiredFieldsDefined && caller_map_) {
    for (const auto& name : p_.RequiredFields) caller_map_->erase(name);
  }
  for (auto [expr, re] : {std::pair{&p_.BeginRegex, &begin_}, std::pair{&p_.EndRegex, &end_}}) {
    if (expr->empty()) continue;
    auto c = regexstring::Compile(*expr);
    if (c.err) {
      End(c.err);
      return false;
    }
    *re = std::move(c.re);
  }
  skip_ = p_.BeginSkip > 0 ? static_cast<uint64_t>(p_.BeginSkip) : 0;
  at_ = content_;
  state_ = begin_ ? kBegin : kRecords;
  return true;
}

void Runner::ReadRecords(const Window& w) {
  std::string_view record;
  if (state_ == kBegin) {
    // The first record the begin expression matches starts the part that counts (or the one
    // after it); the output is held until it is found, since without one all of it counts.
    for (size_t at = at_; NextRecord(w, record); at = at_) {
      const size_t index = index_++;
      if (!Matches(*begin_, record, nullptr, match_)) continue;
      state_ = kRecords;
      if (!p_.BeginRegexExclude) {
        at_ = at;
        index_ = index;
      }
      break;
    }
    if (state_ == kBegin) {
      if (!w.final) return;
      state_ = kRecords;
      at_ = content_;
      index_ = 0;
    }
  }
  while (NextRecord(w, record)) {
    const size_t index = index_++;
    if (end_ && to_ == SIZE_MAX && Matches(*end_, record, nullptr, match_)) {
      to_ = p_.EndRegexInclude ? index + 1 : index;
    }
    if (index >= to_) return End();
    if (skip_ > 0) {
      --skip_;
      continue;
    }
    if (!ready_) Ready();
    bool stop = false;
    if (auto err = LineRecord(record, stop)) return End(err);
    if (stop || budget_.spent) return End();
  }
}

RunResult Runner::Finish() {
  if (answer_) return std::move(*answer_);
  if (err_) return Fail(err_);
  if (!ready_) return Answer(std::move(caller_map_), kNextRule);
  return Close();
}

RunResult Runner::Close() {
  if (!last_list_next_.empty()) next_ = last_list_next_;
  if (auto err = BudgetSpent()) return Fail(err);
  CloseRow(true);
  list_.shrink_to_fit();
  if (post_) ApplyPostFormats(p_.LineRules, *map_, &budget_);
  if (auto err = BudgetSpent()) return Fail(err);
  return Answer(std::move(map_), next_.empty() ? kNextRule : std::string_view(next_));
}

RunResult Runner::RunWhole(std::string_view content) {
  if (content.empty()) return Answer(std::move(caller_map_), kNextRule);
  SetBudget(content.size());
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

  Ready();
  if (!p_.ContentRules.empty()) {
    std::string joined;
    std::string_view text = records_->Join(from, to, joined);
    if (auto err = ContentRules(text)) return Fail(err);
    if (auto err = BudgetSpent()) return Fail(err);
  }

  if (!p_.LineRules.empty()) {
    bool stop = false;
    for (Records::Cursor r = from;
         !stop && !budget_.spent && r.index < to && records_->Next(r, record);) {
      if (auto err = LineRecord(record, stop)) return Fail(err);
    }
  }
  return Close();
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

errors::ErrMsg Runner::LineRecord(std::string_view record, bool& stop) {
  const auto& rules = p_.LineRules;
  if (detail::IsBlank(record)) return nullptr;
  if (p_.ResultListNewEntry == ResultListNewEntryLine) CloseRow(true);
  auto& fields = fields_;
  for (size_t i = 0; i < rules.size(); ++i) {
    const RawkRule& rule = rules[i];
    if (retired_[i] && rule.Type != ResultTypeList) continue;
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
      retired_[i] = true;
      continue;
    }
    if (StopsRules(next_)) stop = true;
    break;
  }
  return nullptr;
}

}  // namespace

struct RawkStream::State {
  State(const Rawk& p, ResultMapRef map, ResultList list)
      : runner(p, std::move(map), std::move(list)) {}
  Runner runner;
  std::string held;  // the output from offset base on, as far as the run still needs it
  size_t base = 0;
};

RawkStream::RawkStream(const Rawk& parser, ResultMapRef resultMap, ResultList resultList)
    : s_(std::make_unique<State>(parser, std::move(resultMap), std::move(resultList))) {}
RawkStream::~RawkStream() = default;
RawkStream::RawkStream(RawkStream&&) noexcept = default;
RawkStream& RawkStream::operator=(RawkStream&&) noexcept = default;

void RawkStream::Write(std::string_view piece) {
  State& s = *s_;
  s.held.append(piece);
  const size_t need = s.runner.Feed(s.held, s.base, false);
  s.held.erase(0, need - s.base);
  s.base = need;
}

ResultList RawkStream::TakeRows() { return s_->runner.TakeRows(); }

RunResult RawkStream::Finish() {
  State& s = *s_;
  (void)s.runner.Feed(s.held, s.base, true);
  s.held = std::string();
  return s.runner.Finish();
}

RunResult Rawk::Run(std::string_view content, int64_t exitCode, ResultMapRef resultMap,
                    ResultList resultList) const {
  if (exitCode != 0) {
    return {std::move(resultMap), std::move(resultList), std::string(kNextErr), nullptr};
  }
  Runner runner(*this, std::move(resultMap), std::move(resultList));
  (void)runner.Feed(content, 0, true);
  return runner.Finish();
}

ExtractResult Rawk::ExtractField(const RawkRule& rule, std::span<const std::string_view> fields,
                                 bool merging, ResultMap& resultMap, ResultRow& currentRow) const {
  const int64_t count = static_cast<int64_t>(fields.size());
  const std::string_view joint = FieldSeparator.empty() ? std::string_view(" ") : FieldSeparator;
  // A value of one field is a view of it; only a value of several fields is put together, in a
  // buffer that lives on with the thread (with the call on Windows, where MinGW-w64 destroys a
  // thread-local object after its storage was given back).
#ifdef _WIN32
  std::string joined;
#else
  thread_local std::string joined;
#endif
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
