#include "library/rawk/pattern.h"

#include <re2/re2.h>

#include <array>

#include "library/rawk/text.h"

namespace library::rawk::detail {

Pattern::Pattern(Pattern&&) noexcept = default;
Pattern& Pattern::operator=(Pattern&&) noexcept = default;
Pattern::~Pattern() = default;

Pattern::Compiled Pattern::Compile(std::string_view expr) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(re2::StringPiece(expr.data(), expr.size()), opts);
  if (!re->ok()) {
    return {nullptr, errors::Errorf("error parsing regexp: %s", re->error())};
  }
  std::unique_ptr<Pattern> p(new Pattern());
  p->groups_ = static_cast<size_t>(re->NumberOfCapturingGroups()) + 1;
  p->re_ = std::move(re);
  return {std::move(p), nullptr};
}

bool Pattern::Find(std::string_view text, size_t pos, size_t n,
                   std::vector<std::string_view>& groups) const {
  std::array<re2::StringPiece, 16> small;
  std::vector<re2::StringPiece> large;
  re2::StringPiece* sub = small.data();
  if (n > small.size()) {
    large.resize(n);
    sub = large.data();
  }
  re2::StringPiece whole(text.data(), text.size());
  if (!re_->Match(whole, pos, text.size(), RE2::UNANCHORED, sub, static_cast<int>(n))) {
    return false;
  }
  groups.resize(n);
  for (size_t i = 0; i < n; ++i) {
    groups[i] = sub[i].data() == nullptr ? std::string_view()
                                         : std::string_view(sub[i].data(), sub[i].size());
  }
  return true;
}

bool Pattern::MatchesNonEmpty(std::string_view text) const {
  re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece m;
  return re_->Match(whole, 0, text.size(), RE2::UNANCHORED, &m, 1) && !m.empty();
}

bool Pattern::FirstNonEmpty(std::string_view text, std::vector<std::string_view>& groups) const {
  return Find(text, 0, groups_, groups) && !groups[0].empty();
}

bool HasFlags(std::string_view expr) {
  for (std::string_view f : {"(?i)", "(?im)", "(?is)", "(?m)", "(?mi)", "(?s)", "(?si)"}) {
    if (expr.starts_with(f)) return true;
  }
  return false;
}

}  // namespace library::rawk::detail
