#include "parser-service/regex/configvar/configvar.h"

namespace parser_service::regex::configvar {

const pattern::Regex& GENERALVAR_RE() {
  static const pattern::RegexPtr re = pattern::MustCompile(R"(\$(\w+)\{(\w[\w\s-]*)\})");
  return *re;
}

const pattern::Regex& GENERALVAR_NAME_RE() {
  static const pattern::RegexPtr re = pattern::MustCompile(R"(^\w[\w\s-]*$)");
  return *re;
}

namespace {
// Compiled at start-up, so that a broken pattern stops the program before any work.
[[maybe_unused]] const bool kCompiled = (GENERALVAR_RE(), GENERALVAR_NAME_RE(), true);
}  // namespace

}  // namespace parser_service::regex::configvar
