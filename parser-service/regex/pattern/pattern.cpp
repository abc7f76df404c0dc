#include "parser-service/regex/pattern/pattern.h"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>

namespace parser_service::regex::pattern {

namespace {

// The byte length of the UTF-8 sequence that starts at s[i] (1 for a byte that starts none).
std::size_t RuneWidth(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80           ? 1
                  : (c >> 5) == 0x6  ? 2
                  : (c >> 4) == 0xE  ? 3
                  : (c >> 3) == 0x1E ? 4
                                     : 1;
  if (i + n > s.size()) return 1;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

}  // namespace

Regex::Regex(std::unique_ptr<re2::RE2> re) : re_(std::move(re)) {
  names_.assign(static_cast<std::size_t>(re_->NumberOfCapturingGroups()) + 1, std::string());
  for (const auto& [index, name] : re_->CapturingGroupNames()) {
    names_[static_cast<std::size_t>(index)] = name;
  }
}

Regex::~Regex() = default;

const std::string& Regex::Pattern() const { return re_->pattern(); }

int Regex::NumGroups() const { return re_->NumberOfCapturingGroups(); }

const std::vector<std::string>& Regex::GroupNames() const { return names_; }

bool Regex::Match(std::string_view text) const {
  return re_->Match(text, 0, text.size(), re2::RE2::UNANCHORED, nullptr, 0);
}

bool Regex::FindFrom(std::string_view text, std::size_t from, Groups* groups) const {
  if (from > text.size()) return false;
  const int n = NumGroups() + 1;
  std::vector<re2::StringPiece> sub(static_cast<std::size_t>(n));
  if (!re_->Match(text, from, text.size(), re2::RE2::UNANCHORED, sub.data(), n)) return false;
  groups->assign(sub.begin(), sub.end());
  return true;
}

template <class F>
void Regex::Each(std::string_view text, int n, F&& f) const {
  std::vector<re2::StringPiece> sub(static_cast<std::size_t>(n));
  std::size_t pos = 0;
  std::ptrdiff_t prev_end = -1;
  while (pos <= text.size()) {
    if (!re_->Match(text, pos, text.size(), re2::RE2::UNANCHORED, sub.data(), n)) break;
    const std::size_t start = static_cast<std::size_t>(sub[0].data() - text.data());
    const std::size_t end = start + sub[0].size();
    bool accept = true;
    if (end == pos) {
      // An empty match: not taken right after the previous match; step one character on.
      if (static_cast<std::ptrdiff_t>(start) == prev_end) accept = false;
      pos += pos < text.size() ? RuneWidth(text, pos) : 1;
    } else {
      pos = end;
    }
    prev_end = static_cast<std::ptrdiff_t>(end);
    if (accept) f(sub);
  }
}

std::vector<Groups> Regex::FindAll(std::string_view text) const {
  std::vector<Groups> out;
  Each(text, NumGroups() + 1,
       [&](const std::vector<re2::StringPiece>& sub) { out.emplace_back(sub.begin(), sub.end()); });
  return out;
}

std::vector<std::string_view> Regex::FindAllWhole(std::string_view text) const {
  std::vector<std::string_view> out;
  Each(text, 1, [&](const std::vector<re2::StringPiece>& sub) { out.emplace_back(sub[0]); });
  return out;
}

CompileResult Compile(std::string_view pattern) {
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) {
    return {nullptr, library::errors::Errorf("error parsing regexp: %v: `%v`", re->error(),
                                             re->error_arg())};
  }
  return {std::make_shared<const Regex>(std::move(re)), nullptr};
}

RegexPtr MustCompile(std::string_view pattern) {
  auto [re, err] = Compile(pattern);
  if (err) {
    std::fprintf(stderr, "regexp: Compile(%.*s): %s\n", static_cast<int>(pattern.size()),
                 pattern.data(), err->Error().c_str());
    std::abort();
  }
  return re;
}

}  // namespace parser_service::regex::pattern
