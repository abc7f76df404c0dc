// Compiled regular expressions in RE2 syntax (leftmost-first, named groups), shared by the
// output-processing packages. Patterns come from the collector's definitions: RE2 keeps every
// search linear in the text, whatever the pattern.
//
// The compiled form is immutable and safe to share between threads; compile a pattern once and
// keep the handle where it is used many times.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "library/errors/errors.h"

namespace re2 {
class RE2;
}

namespace parser_service::regex::pattern {

// One match: group 0 is the whole match, then one entry per capture group. A group that took no
// part in the match has a null data() (and is empty).
using Groups = std::vector<std::string_view>;

inline bool Participated(std::string_view group) { return group.data() != nullptr; }

class Regex {
 public:
  explicit Regex(std::unique_ptr<re2::RE2> re);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  const std::string& Pattern() const;
  // The number of capture groups (the whole match not counted).
  int NumGroups() const;
  // The name of each group by its number (index 0, the whole match, and unnamed groups: "").
  const std::vector<std::string>& GroupNames() const;

  // True when the expression matches anywhere in text.
  bool Match(std::string_view text) const;
  // The first match that starts at or after `from` (the text before it still counts as context
  // for anchors and word boundaries); false when there is none.
  bool FindFrom(std::string_view text, std::size_t from, Groups* groups) const;
  // Every non-overlapping match, left to right. An empty match right after the previous match is
  // not counted; after an empty match the search goes on one character further.
  std::vector<Groups> FindAll(std::string_view text) const;
  // FindAll without the groups: the whole matches only.
  std::vector<std::string_view> FindAllWhole(std::string_view text) const;

 private:
  template <class F>
  void Each(std::string_view text, int ngroups, F&& f) const;

  std::unique_ptr<re2::RE2> re_;
  std::vector<std::string> names_;
};

using RegexPtr = std::shared_ptr<const Regex>;

struct CompileResult {
  RegexPtr re;
  library::errors::ErrMsg err;
};

// Compiles a pattern. A pattern that does not compile gives an error with RE2's text.
CompileResult Compile(std::string_view pattern);
// Compiles a pattern that is part of the program; one that does not compile ends the program.
RegexPtr MustCompile(std::string_view pattern);

}  // namespace parser_service::regex::pattern
