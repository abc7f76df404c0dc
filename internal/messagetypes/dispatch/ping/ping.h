// The collector's ping record.
#pragma once

#include "library/clock/time.h"
#include "library/record/record.h"

namespace internal::messagetypes::dispatch::ping {

struct MsgPing {
  library::clock::Time StartTime;
  RECORD_FIELDS(MsgPing, FIELD(StartTime));
};

}  // namespace internal::messagetypes::dispatch::ping
