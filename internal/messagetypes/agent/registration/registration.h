// The agent's registration, sent unencrypted with each registration attempt.
#pragma once

#include <string>

#include "internal/messagetypes/device/device.h"
#include "library/record/record.h"

namespace internal::messagetypes::agent::registration {

struct MsgRegistration {
  std::string Address;
  device::MergeIDType MergeID;
  bool operator==(const MsgRegistration&) const = default;
  RECORD_FIELDS(MsgRegistration, FIELD(Address), FIELD(MergeID));
};

}  // namespace internal::messagetypes::agent::registration
