// Types that belong to packages not yet in the tree. The records of the data model carry
// them; each declaration here is replaced by an include of its owner when that package lands,
// with the same field names and order, so that nothing else has to change.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "library/encryption/encryption.h"
#include "library/mapstring/mapstring.h"
#include "library/record/record.h"
#include "library/regexstring/regexstring.h"

namespace internal::messagetypes::pending {

using library::encryption::EncryptedString;
using library::mapstring::MapString;
using library::regexstring::RegexString;

// internal/messagetypes/contentfilter.
struct FilterRule {
  RegexString ResourceRegex;
  RegexString Regex;
  int64_t Type = 0;
  std::string DisplayFormat;
  std::vector<std::string> DisplayGroup;
  bool NoContentSplit = false;
  RECORD_FIELDS(FilterRule, FIELD(ResourceRegex), FIELD(Regex), FIELD(Type), FIELD(DisplayFormat),
                FIELD(DisplayGroup), FIELD(NoContentSplit));
};

struct ContentFilter {
  RegexString Start;
  bool StartInclude = false;
  RegexString End;
  bool EndInclude = false;
  std::vector<FilterRule> Filters;
  bool FilterDefaultPrint = false;
  RECORD_FIELDS(ContentFilter, FIELD(Start), FIELD(StartInclude), FIELD(End), FIELD(EndInclude),
                FIELD(Filters), FIELD(FilterDefaultPrint));
};

// The comparison of a status rule (variable constraints).
struct VarConstraint {
  std::string Name;
  std::string MatchType;
  std::string Value;
  RECORD_FIELDS(VarConstraint, FIELD(Name), FIELD(MatchType), FIELD(Value));
};

}  // namespace internal::messagetypes::pending
