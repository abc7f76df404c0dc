// What the monitor-configuration gate knows between requests: whether a fetch is in flight,
// whether another one is wanted after it and whether that one must be a reset; and the
// per-device monitor options the collector sent, kept until a job of the device has run once
// with them.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/messagetypes/dispatch/config/config.h"

namespace collector::monitor::requeststate {

using DeviceMonitorOption = internal::messagetypes::dispatch::config::DeviceMonitorOption;

class RequestState {
 public:
  bool GetHasInitRequest() const;
  bool GetRequiresFollowOnRequest() const;
  bool GetRequiresFollowOnReset() const;
  void SetHasInitRequest(bool v);
  void SetRequiresFollowOnRequest(bool v);
  void SetRequiresFollowOnReset(bool v);
  // Clears the three flags at once; the pending options stay.
  void Reset();

  // Folds the options by key (in their order), then merges each into the pending option of its
  // key, the pending one first. Each key is read, merged and stored as one step with respect to
  // the job engine's reads and clears.
  void MergeDeviceMonitorOptions(const std::vector<DeviceMonitorOption>& options);
  // The pending option of key, or an empty option and false.
  std::pair<DeviceMonitorOption, bool> GetDeviceMonitorOptions(const std::string& key) const;
  void SetDeviceMonitorOptions(const DeviceMonitorOption& option);
  void ClearDeviceMonitorOptions(const std::string& key);

 private:
  mutable std::mutex mu_;  // the flags
  bool has_init_request_ = false;
  bool requires_follow_on_request_ = false;
  bool requires_follow_on_reset_ = false;

  mutable std::mutex options_mu_;  // the pending options
  std::map<std::string, DeviceMonitorOption> pending_;
};

// The state start-up installed; until then, a stand-in of the process.
RequestState& Default();
// Installs s as the process's state (the caller keeps it alive while installed).
void Install(RequestState* s);

}  // namespace collector::monitor::requeststate
