#include "internal/messagetypes/contentfilter/contentfilter.h"

#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <span>

#include "library/format/format.h"
#include "library/stringconv/find.h"
#include "library/stringconv/integer.h"

namespace internal::messagetypes::contentfilter {

namespace format = library::format;
namespace regexstring = library::regexstring;

namespace {

// The group texts of every match (group 0 first), copied out of the text, which the rule may
// rewrite while its matches are handled.
std::vector<std::string> FindAllTexts(const regexstring::Regexp& re, std::string_view text) {
  std::vector<std::string> out;
  re.ForEachMatch(text, [&](const regexstring::Match& m) {
    for (std::size_t i = 0; i < m.Size(); ++i) out.emplace_back(m.Text(i));
    return true;
  });
  return out;
}

// Every occurrence of from replaced by to; an empty from changes nothing.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  std::size_t pos = 0;
  for (std::size_t at; (at = library::stringconv::Find(s, from, pos)) != std::string_view::npos;) {
    out.append(s.data() + pos, at - pos);
    out.append(to);
    pos = at + from.size();
  }
  out.append(s.data() + pos, s.size() - pos);
  return out;
}

// Every match of re in s replaced by to, taken literally; nothing once the result would pass
// limit bytes.
std::optional<std::string> ReplaceAllLiteral(const regexstring::Regexp& re, std::string_view s,
                                             std::string_view to, std::size_t limit) {
  std::string out;
  std::size_t last = 0;
  bool over = false;
  re.ForEachMatch(s, [&](const regexstring::Match& m) {
    if (out.size() + (m.Begin() - last) + to.size() > limit) {
      over = true;
      return false;
    }
    out.append(s.substr(last, m.Begin() - last));
    out.append(to);
    last = m.End();
    return true;
  });
  if (over || out.size() + (s.size() - last) > limit) return std::nullopt;
  out.append(s.substr(last));
  return out;
}

// "SHA1:" and the digest in hexadecimal, repeated while shorter than the target (and 12), cut
// to that length.
std::string HashText(std::string_view target) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(target.data()), target.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : digest) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 15]);
  }
  const std::size_t len = std::max<std::size_t>(target.size(), 12);
  std::string out = "SHA1:" + hex;
  while (out.size() < len) out += hex;
  out.resize(len);
  return out;
}

// A text in which the hash texts already written are kept apart from the rest, so that a value
// is hashed where it stands in the text, but never inside a hash text (a short value can occur
// in its own hash text, or another's). The text is kept as it came, with the stretches already
// hashed marked by their bounds; a value is searched for in the whole text once and an
// occurrence counts only where it lies outside every marked stretch, as it would in the text
// between two hash texts. The hash texts are put in at the end, so a text of many values is
// neither copied nor walked piece by piece again for each.
class HashedText {
 public:
  explicit HashedText(std::string_view text) : text_(text) {}

  // Every occurrence of target outside the hash texts becomes its hash text, left to right and
  // without overlap; false when there is none.
  bool Hash(std::string_view target) {
    if (target.empty()) return false;
    const std::size_t len = target.size();
    const std::size_t index = hashes_.size();
    bool any = false;
    for (std::size_t pos = 0; pos + len <= text_.size();) {
      const std::size_t at = library::stringconv::Find(text_, target, pos);
      if (at == std::string_view::npos) break;
      // A marked stretch that holds at, or one that begins before the occurrence ends: every
      // occurrence starting before that stretch's end would overlap it too.
      auto next = hashed_.upper_bound(at);
      if (next != hashed_.begin() && std::prev(next)->second.end > at) {
        pos = std::prev(next)->second.end;
        continue;
      }
      if (next != hashed_.end() && next->first < at + len) {
        pos = next->second.end;
        continue;
      }
      hashed_.emplace_hint(next, at, Stretch{at + len, index});
      any = true;
      pos = at + len;
    }
    if (any) hashes_.push_back(HashText(target));
    return any;
  }

  std::string Joined() const {
    std::size_t size = text_.size();
    for (const auto& [begin, stretch] : hashed_) {
      size += hashes_[stretch.hash].size() - (stretch.end - begin);
    }
    std::string out;
    out.reserve(size);
    std::size_t last = 0;
    for (const auto& [begin, stretch] : hashed_) {
      out.append(text_, last, begin - last);
      out += hashes_[stretch.hash];
      last = stretch.end;
    }
    out.append(text_, last);
    return out;
  }

 private:
  struct Stretch {
    std::size_t end;   // one past its last byte in text_
    std::size_t hash;  // its hash text in hashes_
  };
  std::string text_;
  std::map<std::size_t, Stretch> hashed_;  // by the position of the first byte
  std::vector<std::string> hashes_;
};

bool ReadIndex(std::string_view key, long long* out) {
  const auto v = library::stringconv::TryParseInt64(key);
  if (v) *out = *v;
  return v.has_value();
}

std::string Fill(const std::string& fmt, const std::vector<std::string>& values) {
  if (values.empty()) return fmt;
  std::vector<format::Arg> args;
  args.reserve(values.size());
  for (const auto& v : values) args.push_back(format::MakeArg(v));
  return format::Vsprintf(fmt, args);
}

// The outcome of the rules on one text: the rewritten text is kept only when a rule changed it.
struct Outcome {
  bool keep = false;
  bool changed = false;
  std::string text;
};

// The bounds of the repeated replacements (FilterTypeReplaceMatched): a text grows to at most
// kReplaceGrowth times its size at the rule's start (at least kReplaceFloor bytes), and the
// repeats of one filtering read and write at most kReplaceWork times that much of the whole
// content.
constexpr std::size_t kReplaceGrowth = 16;
constexpr std::size_t kReplaceFloor = 4 * 1024;
constexpr std::size_t kReplaceWork = 4;

// The bound of the text the display formats of one filtering write (the filled formats and the
// lines and texts they rewrite): kWriteGrowth times the content, at least kWriteFloor bytes. A
// filled format can be large (a width pads up to a million characters) and a replacement puts
// it at every match, so without it a line of a few hundred matches became hundreds of
// megabytes.
constexpr std::size_t kWriteGrowth = 64;
constexpr std::size_t kWriteFloor = std::size_t{1} << 20;

// What one filtering may still do.
struct Budget {
  explicit Budget(std::string_view content)
      : work(kReplaceWork * std::max(content.size() * kReplaceGrowth, kReplaceFloor)),
        write(std::max(content.size() * kWriteGrowth, kWriteFloor)),
        write_limit(write) {}

  // Takes n bytes of writing, or stops all further writing once n is more than is left.
  bool Write(std::size_t n) {
    if (exceeded || n > write) {
      exceeded = true;
      return false;
    }
    write -= n;
    return true;
  }

  std::size_t work;         // what the repeats of the replacements may still read and write
  std::size_t write;        // what the display formats may still write
  std::size_t write_limit;  // what they could write at the start
  bool exceeded = false;    // a format's text was left unwritten, and no more are filled
};

Outcome FilterRules(std::span<const FilterRule> rules, bool default_print,
                    const CompiledPatterns& compiled, std::string_view text,
                    ExtractionMap* extraction, Budget& budget) {
  Outcome result{default_print, false, {}};
  std::string_view current = text;
  auto rewrite = [&](std::string next) {
    result.text = std::move(next);
    result.changed = true;
    current = result.text;
  };
  for (const FilterRule& rule : rules) {
    auto it = compiled.find(rule.Regex);
    if (it == compiled.end()) continue;
    const regexstring::Regexp& re = it->second;
    const std::vector<std::string> found_in = FindAllTexts(re, current);
    if (found_in.empty()) continue;
    const std::vector<std::string>& names = re.SubexpNames();
    const std::size_t ngroups = names.size();
    const std::string fmt = ReplaceAll(rule.DisplayFormat, "\\n", "\n");
    const std::size_t bound = std::max(text.size() * kReplaceGrowth, kReplaceFloor);
    bool settled = false;   // further replacements of this rule change nothing, or are stopped
    std::string last_fill;  // the filled format of the last repeat, when it changed nothing
    bool unchanged = false;
    std::set<std::string> done;        // values masked (when they hold no asterisk) or hashed
    std::optional<HashedText> hashed;  // the text with the hash texts made by this rule
    bool rehashed = false;             // hashed holds a hash text, to join once all are made
    for (std::size_t first = 0; first < found_in.size(); first += ngroups) {
      const std::string* groups = &found_in[first];
      std::vector<std::string> values;
      for (const std::string& key : rule.DisplayGroup) {
        if (key.empty()) continue;
        const std::string* value = nullptr;
        long long index = 0;
        if (ReadIndex(key, &index)) {
          if (index >= 0 && static_cast<std::size_t>(index) < ngroups) {
            value = &groups[static_cast<std::size_t>(index)];
          }
        } else {
          for (std::size_t g = 1; g < ngroups; ++g) {
            if (names[g] == key) value = &groups[g];
          }
        }
        if (value == nullptr) continue;
        values.push_back(*value);
        if (extraction) (*extraction)[key] = *value;
      }
      const std::string& target = values.empty() ? groups[0] : values[0];
      switch (rule.Type) {
        case FilterTypeReplaceLine: {
          // The last match's filled format is the line; the earlier ones are not filled.
          result.keep = true;
          if (first + ngroups < found_in.size() || budget.exceeded) break;
          std::string fill = Fill(fmt, values);
          if (budget.Write(fill.size())) rewrite(std::move(fill));
          break;
        }
        case FilterTypeExcludeLine:
          result.keep = false;
          break;
        case FilterTypeReplaceMatched: {
          // Each later match repeats the replacement on the text as it then is, which changes
          // it only where the filled format matches the pattern again. Once the text holds no
          // match the repeats are skipped; a format that holds its own pattern grows the text
          // at every repeat, so the repeats stop once one would pass kReplaceGrowth times the
          // text the rules started on (at least kReplaceFloor bytes), or once the repeats of the
          // filtering have used up its work (Budget::work). A repeat with the filled format of a
          // repeat that changed nothing would change nothing either, and is not made.
          // The filled formats and the replaced texts count against what the formats of the
          // filtering may write; past that the rule leaves the text as it is.
          result.keep = true;
          if (settled) break;
          if (budget.exceeded) {
            settled = true;
            break;
          }
          std::string fill = Fill(fmt, values);
          if (unchanged && fill == last_fill) break;
          // The first replacement is always made; a repeat only within the work left.
          if (first != 0 && current.size() > budget.work) {
            settled = true;
            break;
          }
          std::optional<std::string> made;
          if (budget.Write(fill.size())) made = ReplaceAllLiteral(re, current, fill, budget.write);
          if (!made || !budget.Write(made->size())) {
            budget.exceeded = true;
            settled = true;
            break;
          }
          std::string next = std::move(*made);
          const std::size_t work = current.size() + next.size();
          budget.work -= std::min(work, budget.work);
          if (first != 0 && (next.size() > bound || budget.work == 0)) {
            settled = true;
            break;
          }
          unchanged = next == current;
          if (unchanged) {
            last_fill = std::move(fill);
          } else {
            rewrite(std::move(next));
          }
          settled = !re.MatchString(current);
          break;
        }
        case FilterTypeMaskMatchGroup:
          // Once a value without an asterisk is masked, the text holds it no more, and no later
          // mask can make it again.
          result.keep = true;
          if (target.empty() || done.contains(target)) break;
          if (target.find('*') == std::string::npos) done.insert(target);
          rewrite(ReplaceAll(current, target, std::string(target.size(), '*')));
          break;
        case FilterTypeHashMatchGroup:
          // Hashed once, a value is left only inside hash texts.
          result.keep = true;
          if (!done.insert(target).second) break;
          if (!hashed) hashed.emplace(current);
          if (hashed->Hash(target)) rehashed = true;
          break;
        default:
          result.keep = true;
          break;
      }
    }
    if (rehashed) rewrite(hashed->Joined());
  }
  return result;
}

// Lines from which the lines that a pattern matches are found by searching the text across
// them (Regexp::LineSearchForm) rather than line by line: one search passes over all the lines
// up to the next that holds a match, and the lines in between are not searched alone. The search
// goes over a run of lines that stand one after another in the text, which hold no line feed (a
// line that an earlier rule rewrote is searched alone); where it finds a match in nearly every
// line it is given up, the lines then being searched one by one.
class LineSkipper {
 public:
  LineSkipper(std::string_view text, const std::vector<std::string_view>& lines,
              const regexstring::Regexp* search)
      : text_(text), lines_(lines), search_(search != nullptr && search->Ok() ? search : nullptr) {}

  // True when the line at index i (asked in increasing order) holds no match of the pattern.
  bool Unmatched(std::size_t i) {
    if (search_ == nullptr) return false;
    if (i < next_) return true;   // passed over by the last search
    if (i == hit_) return false;  // where the last search found a match
    // A line that an earlier rule rewrote may hold line feeds: it is searched alone.
    if (!Within(lines_[i])) return false;
    if (i >= run_end_) {
      // The run of lines that stand one after another from i.
      run_begin_ = i;
      run_end_ = i + 1;
      while (run_end_ < lines_.size() && Follows(run_end_)) ++run_end_;
    }
    const char* first = lines_[run_begin_].data();
    const std::string_view last = lines_[run_end_ - 1];
    const std::string_view run(first, static_cast<std::size_t>(last.data() + last.size() - first));
    const std::size_t at =
        search_->FindFrom(run, static_cast<std::size_t>(lines_[i].data() - first));
    if (at == regexstring::Match::npos) {
      next_ = run_end_;
      hit_ = kNone;
    } else {
      // The line that holds the match: a match at a line's end (an empty one) is its line's.
      std::size_t hit = i;
      while (static_cast<std::size_t>(lines_[hit].data() - first) + lines_[hit].size() < at) ++hit;
      next_ = hit_ = hit;
    }
    ++searches_;
    passed_ += next_ - i;
    if (searches_ >= kTrialSearches && passed_ < searches_) search_ = nullptr;
    return i < next_;
  }

 private:
  // Searches after which a search that passed over fewer lines than it was made for is given up.
  static constexpr std::size_t kTrialSearches = 64;

  // Whether the line at index j stands in the text right after the line before it, one line
  // feed between them.
  bool Follows(std::size_t j) const {
    const std::string_view a = lines_[j - 1], b = lines_[j];
    return Within(a) && Within(b) && a.data() + a.size() + 1 == b.data();
  }
  bool Within(std::string_view v) const {
    const std::less_equal<const char*> le;
    return le(text_.data(), v.data()) && le(v.data() + v.size(), text_.data() + text_.size());
  }

  std::string_view text_;
  const std::vector<std::string_view>& lines_;
  const regexstring::Regexp* search_;
  static constexpr std::size_t kNone = std::size_t(-1);
  std::size_t next_ = 0;     // the lines before it hold no match
  std::size_t hit_ = kNone;  // the line in which the last search found a match
  std::size_t run_begin_ = 0, run_end_ = 0;
  std::size_t searches_ = 0, passed_ = 0;
};

// Contents of fewer lines are searched line by line (the search form costs a compilation).
std::atomic<std::size_t> search_from_lines{detail::kLineSearchFrom};

// The search form of a compiled pattern, made once per filtering.
const regexstring::Regexp* SearchFormOf(
    const std::string& pattern, const CompiledPatterns& compiled,
    std::unordered_map<std::string, regexstring::Regexp>& searches) {
  auto it = searches.find(pattern);
  if (it == searches.end()) {
    it = searches.emplace(pattern, compiled.at(pattern).LineSearchForm()).first;
  }
  return &it->second;
}

// The rules applied to the content, their patterns compiled.
std::string FilterCompiled(const std::vector<FilterRule>& rules, bool default_print,
                           const CompiledPatterns& compiled, std::string_view content,
                           ExtractionMap* extraction, Budget& budget) {
  std::vector<FilterRule> whole, per_line;
  for (const FilterRule& rule : rules) (rule.NoContentSplit ? whole : per_line).push_back(rule);

  std::string whole_text;
  std::string_view text = content;
  if (!whole.empty()) {
    Outcome o = FilterRules(whole, default_print, compiled, text, extraction, budget);
    if (o.changed) {
      whole_text = std::move(o.text);
      text = whole_text;
    }
    if (per_line.empty()) return o.keep ? std::string(text) : std::string();
  }

  // Lines are views into the content, or into the rewritten lines kept beside them.
  std::vector<std::string_view> lines;
  for (std::size_t pos = 0;;) {
    const std::size_t nl = text.find('\n', pos);
    lines.push_back(
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  std::deque<std::string> rewritten;
  std::unordered_map<std::string, regexstring::Regexp> searches;
  for (const FilterRule& rule : per_line) {
    std::vector<std::string_view> kept;
    kept.reserve(lines.size());
    // A line in which the rule's pattern finds nothing is left as no rule changed it; such lines
    // are passed over by searching the text across them at once.
    LineSkipper skip(text, lines,
                     lines.size() >= search_from_lines.load(std::memory_order_relaxed) &&
                             compiled.contains(rule.Regex)
                         ? SearchFormOf(rule.Regex, compiled, searches)
                         : nullptr);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::string_view line = lines[i];
      if (skip.Unmatched(i)) {
        if (default_print) kept.push_back(line);
        continue;
      }
      Outcome o = FilterRules({&rule, 1}, default_print, compiled, line, extraction, budget);
      if (!o.keep) continue;
      if (o.changed) {
        rewritten.push_back(std::move(o.text));
        line = rewritten.back();
      }
      kept.push_back(line);
    }
    lines = std::move(kept);
  }
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

}  // namespace

void detail::SetLineSearchFrom(std::size_t lines) {
  search_from_lines.store(lines, std::memory_order_relaxed);
}

library::errors::ErrMsg ContentFilter::ValidateRegex() const {
  if (auto err = Start.Validate()) return err;
  if (auto err = End.Validate()) return err;
  for (const FilterRule& rule : Filters) {
    if (auto err = rule.Regex.Validate()) return err;
    if (auto err = rule.ResourceRegex.Validate()) return err;
  }
  return nullptr;
}

FilterLineResult FilterLine(const std::vector<FilterRule>& rules, bool default_print,
                            const CompiledPatterns& compiled, std::string_view text,
                            ExtractionMap* extraction) {
  Budget budget(text);
  Outcome o = FilterRules(rules, default_print, compiled, text, extraction, budget);
  return {o.changed ? std::move(o.text) : std::string(text), o.keep};
}

std::string FilterContent(const std::vector<FilterRule>& rules, bool default_print,
                          std::string_view content, ExtractionMap* extraction,
                          library::errors::ErrMsg* warning) {
  if (rules.empty()) return std::string(content);
  CompiledPatterns compiled;
  for (const FilterRule& rule : rules) {
    if (compiled.contains(rule.Regex)) continue;
    auto [re, err] = rule.Regex.Compile();
    if (err) return std::string(content);
    compiled.emplace(rule.Regex, std::move(re));
  }
  // The rules of all lines share one budget.
  Budget budget(content);
  std::string out = FilterCompiled(rules, default_print, compiled, content, extraction, budget);
  if (budget.exceeded && warning != nullptr) {
    *warning = library::errors::Warnf(
        "content filter: the display formats reached the most they may write in one "
        "filtering (%v bytes); the replacements past it were not made",
        budget.write_limit);
  }
  return out;
}

}  // namespace internal::messagetypes::contentfilter
