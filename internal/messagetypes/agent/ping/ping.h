// The agent's ping: sent as a request and read back from the reply.
#pragma once

#include "library/clock/time.h"
#include "library/record/record.h"

namespace internal::messagetypes::agent::ping {

struct MsgPing {
  library::clock::Time Timestamp;
  bool operator==(const MsgPing&) const = default;
  RECORD_FIELDS(MsgPing, FIELD(Timestamp));
};

}  // namespace internal::messagetypes::agent::ping
