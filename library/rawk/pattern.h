// The one place the extractor touches the regular-expression engine: compiling an expression
// once per run and the three searches a run needs.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "library/errors/errors.h"
#include "library/rawk/text.h"

namespace re2 {
class RE2;
}

namespace library::rawk::detail {

class Pattern {
 public:
  struct Compiled;
  // The compiled expression, or the compiler's error.
  static Compiled Compile(std::string_view expr);

  Pattern(Pattern&&) noexcept;
  Pattern& operator=(Pattern&&) noexcept;
  ~Pattern();

  // The number of groups, the whole match (group 0) included.
  size_t GroupCount() const { return groups_; }

  // True when the leftmost match in text is not empty ("the record matches").
  bool MatchesNonEmpty(std::string_view text) const;

  // Like MatchesNonEmpty; on a match fills groups with the whole match and every group (a group
  // that took no part gives the empty text).
  bool FirstNonEmpty(std::string_view text, std::vector<std::string_view>& groups) const;

  // Calls f(groups) for every successive non-overlapping match in text, left to right, until f
  // answers false; an empty match right after the previous match is passed over. With
  // whole_only, groups holds only the whole match.
  template <class F>
  void FindAll(std::string_view text, bool whole_only, F&& f) const {
    std::vector<std::string_view> groups;
    size_t pos = 0;
    size_t prev_end = std::string_view::npos;
    while (pos <= text.size()) {
      if (!Find(text, pos, whole_only ? 1 : groups_, groups)) break;
      size_t begin = static_cast<size_t>(groups[0].data() - text.data());
      size_t end = begin + groups[0].size();
      bool accept = true;
      if (end == pos) {
        if (begin == prev_end) accept = false;
        pos += pos < text.size() ? CharWidth(text.substr(pos)) : 1;
      } else {
        pos = end;
      }
      prev_end = end;
      if (accept && !f(static_cast<const std::vector<std::string_view>&>(groups))) break;
    }
  }

 private:
  Pattern() = default;
  // The first match at or after pos, with n groups; text before pos is context.
  bool Find(std::string_view text, size_t pos, size_t n,
            std::vector<std::string_view>& groups) const;

  std::unique_ptr<re2::RE2> re_;
  size_t groups_ = 1;
};

struct Pattern::Compiled {
  std::unique_ptr<Pattern> pattern;
  errors::ErrMsg err;
};

// True when expr begins with one of the flag groups that content rules keep as they stand.
bool HasFlags(std::string_view expr);

}  // namespace library::rawk::detail
