#include "agent/dispatch/validation.h"

#include "library/clock/clock.h"

namespace agent::dispatch {

ResultOrError ResultOrEmpty(const std::string& validation_type,
                            std::shared_ptr<ValidationResult> result) {
  if (result) return {std::move(result), nullptr};
  auto empty = NewValidationResult(validation_type);
  if (!empty) {
    return {nullptr, library::errors::Errorf("invalid validation type: %v\n", validation_type)};
  }
  return {std::move(empty), nullptr};
}

void FillValidationResult(ValidationResult& r, bool ok, const std::string& status_detail,
                          const library::clock::Time& start, const ValidationDevice* device,
                          const std::string& test_request_id,
                          const MsgDeviceValidationOptions& options, library::clock::Clock& clk) {
  r.SetStartTime(start);
  r.SetDuration(clk.Now().Sub(start));
  r.SetStatus(ok);
  r.SetStatusDetail(ok ? "ok" : status_detail);
  const auto* dev = device != nullptr ? device->Device.get() : nullptr;
  if (device != nullptr && device->Access) {
    r.SetAccessID(device->Access->AccessID);
    r.SetManualAccessID(device->ManualAccessID);
  }
  if (dev != nullptr) {
    r.SetDeviceID(dev->DeviceID);
    r.SetDNSAddrs(dev->Host);
    r.SetUnmanagedDeviceID(dev->UnamangedDeviceID);
    r.SetDeviceAddr(dev->Addr);
  }
  r.SetDeviceType("serveros");
  r.SetDeviceProtocol("agent");
  if (dev != nullptr) r.SetContainerID(dev->ContainerID);
  r.SetTestRequestID(test_request_id);
  r.SetOptions(options);
}

}  // namespace agent::dispatch
