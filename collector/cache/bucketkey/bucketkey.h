// The key of a device's bucket of cached results.
#pragma once

#include <string>

#include "internal/messagetypes/device/device.h"
#include "library/record/record.h"

namespace collector::cache::bucketkey {

struct SDBucketKey {
  internal::messagetypes::device::MergeIDType MergeID;
  std::string Address;
  std::string ContainerID;

  // Address "#" ContainerID; the "#" is there also when ContainerID is empty.
  std::string GetBucketKey() const { return Address + "#" + ContainerID; }

  bool operator==(const SDBucketKey&) const = default;
  RECORD_FIELDS(SDBucketKey, FIELD(MergeID), FIELD(Address), FIELD(ContainerID));
};

}  // namespace collector::cache::bucketkey
