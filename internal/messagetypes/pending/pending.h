// The shared value types the records of the data model carry, under the names the records use.
#pragma once

#include "internal/messagetypes/contentfilter/contentfilter.h"
#include "internal/tolmvariables/varconstraint/varconstraint.h"
#include "library/encryption/encryption.h"
#include "library/mapstring/mapstring.h"
#include "library/regexstring/regexstring.h"

namespace internal::messagetypes::pending {

using internal::messagetypes::contentfilter::ContentFilter;
using internal::messagetypes::contentfilter::FilterRule;
using internal::tolmvariables::varconstraint::VarConstraint;
using library::encryption::EncryptedString;
using library::mapstring::MapString;
using library::regexstring::RegexString;

}  // namespace internal::messagetypes::pending
