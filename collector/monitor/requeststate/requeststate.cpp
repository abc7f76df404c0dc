#include "collector/monitor/requeststate/requeststate.h"

#include "library/runtime/installed.h"

namespace collector::monitor::requeststate {

bool RequestState::GetHasInitRequest() const {
  std::lock_guard lock(mu_);
  return has_init_request_;
}
bool RequestState::GetRequiresFollowOnRequest() const {
  std::lock_guard lock(mu_);
  return requires_follow_on_request_;
}
bool RequestState::GetRequiresFollowOnReset() const {
  std::lock_guard lock(mu_);
  return requires_follow_on_reset_;
}
void RequestState::SetHasInitRequest(bool v) {
  std::lock_guard lock(mu_);
  has_init_request_ = v;
}
void RequestState::SetRequiresFollowOnRequest(bool v) {
  std::lock_guard lock(mu_);
  requires_follow_on_request_ = v;
}
void RequestState::SetRequiresFollowOnReset(bool v) {
  std::lock_guard lock(mu_);
  requires_follow_on_reset_ = v;
}
void RequestState::Reset() {
  std::lock_guard lock(mu_);
  has_init_request_ = false;
  requires_follow_on_request_ = false;
  requires_follow_on_reset_ = false;
}

void RequestState::MergeDeviceMonitorOptions(const std::vector<DeviceMonitorOption>& options) {
  std::vector<std::string> order;
  std::map<std::string, DeviceMonitorOption> folded;
  for (const auto& o : options) {
    auto [it, added] = folded.try_emplace(o.GetKey(), o);
    if (added) {
      order.push_back(it->first);
    } else {
      it->second.Merge(o);
    }
  }
  std::lock_guard lock(options_mu_);
  for (const auto& key : order) {
    auto& o = folded[key];
    auto it = pending_.find(key);
    if (it == pending_.end()) {
      pending_.emplace(key, std::move(o));
    } else {
      it->second.Merge(o);
    }
  }
}

std::pair<DeviceMonitorOption, bool> RequestState::GetDeviceMonitorOptions(
    const std::string& key) const {
  std::lock_guard lock(options_mu_);
  auto it = pending_.find(key);
  if (it == pending_.end()) return {DeviceMonitorOption{}, false};
  return {it->second, true};
}

void RequestState::SetDeviceMonitorOptions(const DeviceMonitorOption& option) {
  std::lock_guard lock(options_mu_);
  pending_[option.GetKey()] = option;
}

void RequestState::ClearDeviceMonitorOptions(const std::string& key) {
  std::lock_guard lock(options_mu_);
  pending_.erase(key);
}

namespace {
library::runtime::Installed<RequestState>& Slot() {
  static library::runtime::Installed<RequestState> slot([] { return new RequestState(); });
  return slot;
}
}  // namespace

RequestState& Default() { return Slot().Get(); }
void Install(RequestState* s) { Slot().Install(s); }

}  // namespace collector::monitor::requeststate
