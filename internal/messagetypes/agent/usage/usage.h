// The agent's usage report.
#pragma once

#include "internal/messagetypes/statusservice/statusservice.h"
#include "library/record/record.h"

namespace internal::messagetypes::agent::usage {

struct MsgUsage {
  statusservice::UsageData UsageData;
  bool operator==(const MsgUsage&) const = default;
  RECORD_FIELDS(MsgUsage, EMBED(UsageData));
};

}  // namespace internal::messagetypes::agent::usage
