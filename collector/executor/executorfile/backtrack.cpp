#define PCRE2_CODE_UNIT_WIDTH 8
#include "collector/executor/executorfile/backtrack.h"

#include <pcre2.h>

#include "library/format/format.h"

namespace collector::executor::executorfile {
namespace {

namespace errors = library::errors;

std::string ErrorText(int code) {
  PCRE2_UCHAR buf[256];
  if (pcre2_get_error_message(code, buf, sizeof buf) < 0) return "error " + std::to_string(code);
  return reinterpret_cast<const char*>(buf);
}

}  // namespace

struct Backtrack::Compiled {
  std::string pattern;
  pcre2_code* code = nullptr;
  pcre2_match_context* mctx = nullptr;
  ~Compiled() {
    if (mctx != nullptr) pcre2_match_context_free(mctx);
    if (code != nullptr) pcre2_code_free(code);
  }
};

Backtrack::CompileResult Backtrack::Compile(std::string_view pattern) {
  auto c = std::make_shared<Compiled>();
  c->pattern = std::string(pattern);
  int code = 0;
  PCRE2_SIZE offset = 0;
  c->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                          PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &code, &offset, nullptr);
  if (c->code == nullptr) {
    return {{}, errors::Errorf("error parsing regexp: %v at offset %d", ErrorText(code), offset)};
  }
  c->mctx = pcre2_match_context_create(nullptr);
  if (c->mctx == nullptr) return {{}, errors::Error("error parsing regexp: out of memory")};
  pcre2_set_match_limit(c->mctx, kMatchLimit);
  pcre2_set_depth_limit(c->mctx, kDepthLimit);
  Backtrack re;
  re.re_ = std::move(c);
  return {std::move(re), nullptr};
}

const std::string& Backtrack::String() const {
  static const std::string kEmpty;
  return re_ ? re_->pattern : kEmpty;
}

Backtrack::MatchResult Backtrack::Search(std::string_view text) const {
  MatchResult r;
  if (!re_) {
    r.err = errors::Error("regexp not compiled");
    return r;
  }
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(re_->code, nullptr);
  if (md == nullptr) {
    r.err = errors::Error("regexp match: out of memory");
    return r;
  }
  std::shared_ptr<void> data(
      md, [](void* p) { pcre2_match_data_free(static_cast<pcre2_match_data*>(p)); });
  const int rc = pcre2_match(re_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                             0, md, re_->mctx);
  if (rc == PCRE2_ERROR_NOMATCH) return r;
  if (rc < 0) {
    r.err = errors::Errorf("regexp match of %q: %v", re_->pattern, ErrorText(rc));
    return r;
  }
  r.matched = true;
  r.text = text;
  r.re = re_;
  r.data = std::move(data);
  return r;
}

std::string_view Backtrack::MatchResult::Group(std::string_view name) const {
  if (!matched) return {};
  const std::string n(name);
  const int number =
      pcre2_substring_number_from_name(re->code, reinterpret_cast<PCRE2_SPTR>(n.c_str()));
  if (number < 0) return {};
  auto* md = static_cast<pcre2_match_data*>(data.get());
  if (static_cast<uint32_t>(number) >= pcre2_get_ovector_count(md)) return {};
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  const PCRE2_SIZE b = ov[2 * number];
  const PCRE2_SIZE e = ov[2 * number + 1];
  if (b == PCRE2_UNSET || e < b) return {};
  return text.substr(b, e - b);
}

}  // namespace collector::executor::executorfile
