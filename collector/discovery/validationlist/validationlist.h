// The two lists of queued validations, keyed by device: the burst list and the spread list,
// with their counters. The spread list is filled at start from the validation cache; each
// entry added is saved again in the cache, and each finished one removed from it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "collector/discovery/validationrequest/validationrequest.h"
#include "internal/messagetypes/dispatch/discovery/discovery.h"
#include "library/runtime/inbox.h"

namespace collector::discovery::validationlist {

using internal::messagetypes::dispatch::discovery::MsgDeviceValidation;
using validationrequest::MsgValidation;
using validationrequest::ValidationRequest;

// The list key of a validation: its device's key (empty without a device).
std::string GetKey(const MsgValidation& msg);

// Where the list saves its entries and removes finished ones. Default: the validation cache's
// queues, waiting while they are full (until the process stops).
struct CacheQueues {
  std::function<void(const MsgDeviceValidation&)> Save;
  std::function<void(const std::string&)> Remove;
};

class ValidationListType {
 public:
  explicit ValidationListType(CacheQueues queues = {});

  // Both lists empty.
  void Init();
  // Adds each validation to the spread list under its key, in order (a later one of the same key
  // replaces the earlier one; the pending count counts both).
  void InitSpread(const std::vector<MsgDeviceValidation>& msgs);
  // The next pending request of the list, now in progress; null when none. With nothing
  // pending the list's lock is not taken.
  std::shared_ptr<ValidationRequest> GetNextBurst();
  std::shared_ptr<ValidationRequest> GetNextSpread();
  // True (and the request in progress again) when its run ended failed-retry.
  bool CheckRetry(const std::shared_ptr<ValidationRequest>& req);
  // Finishes a request whose run has ended: completed, no longer in progress, and its key
  // removed from the list that holds it (and from the cache). A pending or running request is
  // left alone.
  void Delete(const std::shared_ptr<ValidationRequest>& req);

  // Signalled when entries are added to a list (one signal kept until taken), so that its loop
  // can wait while the list has nothing pending instead of polling it: the signal wakes the
  // loop's item.
  library::runtime::Inbox<char>& BurstAdded() { return burst_added_; }
  library::runtime::Inbox<char>& SpreadAdded() { return spread_added_; }

  int32_t PendingBurst() const { return pending_burst_.load(); }
  int32_t PendingSpread() const { return pending_spread_.load(); }
  int64_t InProgress() const;
  // The keys of each list (tests).
  std::vector<std::string> SpreadKeys() const;

 private:
  // The caller holds mu_.
  void AddSpreadEntry(const std::string& key, const MsgDeviceValidation& msg);
  std::shared_ptr<ValidationRequest> Next(
      std::map<std::string, std::shared_ptr<ValidationRequest>>& m, std::atomic<int32_t>& pending);

  CacheQueues queues_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<ValidationRequest>> burst_;
  std::atomic<int32_t> pending_burst_{0};
  std::map<std::string, std::shared_ptr<ValidationRequest>> spread_;
  std::atomic<int32_t> pending_spread_{0};
  int64_t in_progress_ = 0;
  library::runtime::Inbox<char> burst_added_{1};
  library::runtime::Inbox<char> spread_added_{1};
};

// The process's list.
ValidationListType& ValidationList();

}  // namespace collector::discovery::validationlist
