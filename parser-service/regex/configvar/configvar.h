// The patterns of variable references ("$", a map name, "{", a key, "}") and variable names.
// Both are compiled once, at start; they are read-only and safe from any thread.
#pragma once

#include "library/regexstring/regexstring.h"

namespace parser_service::regex::configvar {

// "\$(\w+)\{(\w[\w\s-]*)\}": group 1 the map name, group 2 the key.
const library::regexstring::Regexp& GENERALVAR_RE();
// "^\w[\w\s-]*$": a whole text that could be such a key.
const library::regexstring::Regexp& GENERALVAR_NAME_RE();

}  // namespace parser_service::regex::configvar
