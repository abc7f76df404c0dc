#include "parser-service/regex/configvar/configvar.h"

#include <cstdio>
#include <cstdlib>

namespace parser_service::regex::configvar {

namespace regexstring = library::regexstring;

namespace {
// A pattern of the program itself: one that does not compile ends the program.
regexstring::Regexp MustCompile(const char* pattern) {
  auto [re, err] = regexstring::Compile(pattern);
  if (err) {
    std::fprintf(stderr, "regexp: Compile(%s): %s\n", pattern, err->Error().c_str());
    std::abort();
  }
  return re;
}
}  // namespace

const regexstring::Regexp& GENERALVAR_RE() {
  static const regexstring::Regexp re = MustCompile(R"(\$(\w+)\{(\w[\w\s-]*)\})");
  return re;
}

const regexstring::Regexp& GENERALVAR_NAME_RE() {
  static const regexstring::Regexp re = MustCompile(R"(^\w[\w\s-]*$)");
  return re;
}

namespace {
// Compiled at start-up, so that a broken pattern stops the program before any work.
[[maybe_unused]] const bool kCompiled = (GENERALVAR_RE(), GENERALVAR_NAME_RE(), true);
}  // namespace

}  // namespace parser_service::regex::configvar
