// The device status queue: each platform validation of a device with an id puts
// {device id, "validating"} here, in the order they start. The queue holds 10000 entries and is
// never replaced or closed. Nothing in the agent takes entries off it, so a sender never waits
// for room: a full queue drops the entry and counts it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "internal/messagetypes/statusservice/statusservice.h"
#include "library/chans/channel.h"

namespace collector::client::tolmclient::channel {

using DeviceIDStatus = internal::messagetypes::statusservice::DeviceIDStatus;

inline constexpr std::size_t kDeviceStatusCapacity = 10000;

library::chans::Channel<DeviceIDStatus>& DeviceStatusChan();

// Puts the status on the queue at once; false (and one more drop counted) when it is full.
bool OfferDeviceStatus(DeviceIDStatus status);
// Entries dropped because the queue was full, since the start.
uint64_t DroppedDeviceStatuses();

}  // namespace collector::client::tolmclient::channel
