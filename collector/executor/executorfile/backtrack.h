// Backtracking regular expressions for the paths of file jobs: the expressions come from service
// definitions, so every match runs under a match limit and a depth limit, and a match that
// reaches either fails with an error instead of running on.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "library/errors/errors.h"

namespace collector::executor::executorfile {

using library::errors::ErrMsg;

// The work one match may do: backtracking steps, and the depth of nested backtracking.
inline constexpr uint32_t kMatchLimit = 1'000'000;
inline constexpr uint32_t kDepthLimit = 10'000;

class Backtrack {
 public:
  struct Compiled;
  struct [[nodiscard]] CompileResult;
  struct [[nodiscard]] MatchResult;

  // Compiles a pattern (UTF-8, Perl syntax with (?P<name>...) groups; text that is not valid
  // UTF-8 can still be matched).
  static CompileResult Compile(std::string_view pattern);

  // Searches the text for the leftmost match; the named groups' texts are read with Group.
  MatchResult Search(std::string_view text) const;

  const std::string& String() const;

 private:
  std::shared_ptr<const Compiled> re_;
};

struct Backtrack::CompileResult {
  Backtrack re;
  ErrMsg err;  // "error parsing regexp: <reason> at offset <n>"
};

struct Backtrack::MatchResult {
  bool matched = false;
  ErrMsg err;  // the engine gave up (a limit was reached) or failed
  // The text of a named group of the match; empty when it took no part or there is no match.
  std::string_view Group(std::string_view name) const;

  std::string_view text;
  std::shared_ptr<const Compiled> re;
  std::shared_ptr<void> data;  // the engine's match data
};

}  // namespace collector::executor::executorfile
