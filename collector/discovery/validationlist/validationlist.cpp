#include "collector/discovery/validationlist/validationlist.h"

#include <utility>

#include "collector/cache/datacache.h"
#include "library/generator/generator.h"
#include "library/runtime/runtime.h"

namespace collector::discovery::validationlist {

namespace vr = validationrequest;

std::string GetKey(const MsgValidation& msg) {
  const auto dev = msg.GetValidationDevice().Device;
  return dev ? dev->GetDeviceKey() : std::string();
}

ValidationListType::ValidationListType(CacheQueues queues) : queues_(std::move(queues)) {
  if (!queues_.Save) {
    queues_.Save = [](const MsgDeviceValidation& m) {
      (void)cache::ValidationCacheUpdateChan().Send(m);
    };
  }
  if (!queues_.Remove) {
    queues_.Remove = [](const std::string& key) {
      (void)cache::ValidationCacheDeleteChan().Send(key);
    };
  }
}

void ValidationListType::Init() {
  std::lock_guard lock(mu_);
  burst_.clear();
  spread_.clear();
}

void ValidationListType::InitSpread(const std::vector<MsgDeviceValidation>& msgs) {
  std::lock_guard lock(mu_);
  for (const auto& m : msgs) AddSpreadEntry(GetKey(m), m);
  if (!msgs.empty()) (void)spread_added_.TrySend(1);
}

void ValidationListType::AddSpreadEntry(const std::string& key, const MsgDeviceValidation& msg) {
  auto copy = std::make_shared<MsgDeviceValidation>(msg);
  pending_spread_.fetch_add(1);
  spread_[key] = vr::NewValidationRequest(copy, library::generator::CreateID());
  queues_.Save(*copy);
}

std::shared_ptr<ValidationRequest> ValidationListType::Next(
    std::map<std::string, std::shared_ptr<ValidationRequest>>& m, std::atomic<int32_t>& pending) {
  if (pending.load() < 1) return nullptr;
  std::lock_guard lock(mu_);
  for (auto& [key, req] : m) {
    if (req->Status.load() != vr::VRPending) continue;
    req->Status = vr::VRInProgress;
    pending.fetch_sub(1);
    ++in_progress_;
    return req;
  }
  return nullptr;
}

std::shared_ptr<ValidationRequest> ValidationListType::GetNextBurst() {
  return Next(burst_, pending_burst_);
}

std::shared_ptr<ValidationRequest> ValidationListType::GetNextSpread() {
  return Next(spread_, pending_spread_);
}

bool ValidationListType::CheckRetry(const std::shared_ptr<ValidationRequest>& req) {
  std::lock_guard lock(mu_);
  if (req->Status.load() != vr::VRFailedRetry) return false;
  req->Status = vr::VRInProgress;
  return true;
}

void ValidationListType::Delete(const std::shared_ptr<ValidationRequest>& req) {
  const std::string key = req->Msg ? GetKey(*req->Msg) : std::string();
  std::lock_guard lock(mu_);
  const auto status = req->Status.load();
  if (status == vr::VRPending || status == vr::VRInProgress) return;
  req->Status = vr::VRCompleted;
  --in_progress_;
  if (burst_.erase(key) > 0) {
    queues_.Remove(key);
  } else if (spread_.erase(key) > 0) {
    queues_.Remove(key);
  }
}

int64_t ValidationListType::InProgress() const {
  std::lock_guard lock(mu_);
  return in_progress_;
}

std::vector<std::string> ValidationListType::SpreadKeys() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> keys;
  for (const auto& [k, v] : spread_) keys.push_back(k);
  return keys;
}

ValidationListType& ValidationList() {
  static auto* list = new ValidationListType();
  return *list;
}

}  // namespace collector::discovery::validationlist
