#include "collector/client/tolmclient/channel/channel.h"

#include <atomic>
#include <utility>

namespace collector::client::tolmclient::channel {
namespace {

std::atomic<uint64_t>& Dropped() {
  static std::atomic<uint64_t> n{0};
  return n;
}

}  // namespace

library::chans::Channel<DeviceIDStatus>& DeviceStatusChan() {
  static auto* q = new library::chans::Channel<DeviceIDStatus>(kDeviceStatusCapacity);
  return *q;
}

bool OfferDeviceStatus(DeviceIDStatus status) {
  if (DeviceStatusChan().TrySend(std::move(status)) == library::chans::Status::kOk) return true;
  Dropped().fetch_add(1);
  return false;
}

uint64_t DroppedDeviceStatuses() { return Dropped().load(); }

}  // namespace collector::client::tolmclient::channel
