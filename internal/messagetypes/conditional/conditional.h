// A status rule of a command: a comparison, the status it sets and the label to go to.
#pragma once

#include <string>

#include "internal/messagetypes/pending/pending.h"
#include "library/record/record.h"

namespace internal::messagetypes::conditional {

struct Conditional {
  pending::VarConstraint Comparison;
  std::string StatusValue;
  std::string GotoLabel;
  RECORD_FIELDS(Conditional, FIELD(Comparison), FIELD(StatusValue), FIELD(GotoLabel));
};

}  // namespace internal::messagetypes::conditional
