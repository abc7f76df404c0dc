// Usage accounting of the collector service type: which devices it worked with, at most one
// usage record per device and hour, put on the usage queue for the service's usage reporting.
// A record comes from a job run that reached its device (UpdateUsage) or from the batch probe,
// every 300 s, of the devices whose jobs ran meanwhile (CheckUsage).
//
// Only the collector service type with usage collection switched on counts usage: in the agent
// every entry point returns at once. Nothing ever waits on the usage queue: a record that finds
// it full is dropped and counted.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "collector/executor/executorjob/executorjob.h"
#include "collector/scanner/scanner.h"
#include "internal/messagetypes/statusservice/statusservice.h"
#include "internal/tolmapi/context.h"
#include "library/chans/channel.h"
#include "library/clock/clock.h"

namespace collector::usage {

using executor::executorjob::JobConfigData;
using internal::tolmapi::Context;
using UsageData = internal::messagetypes::statusservice::UsageData;

inline constexpr std::size_t kUsageQueueCapacity = 10000;
inline constexpr library::clock::Duration kCheckUsagePeriod = std::chrono::seconds(300);
inline constexpr library::clock::Duration kProbeLimit = std::chrono::seconds(10);

// The devices recorded in one hour of the day, by device id (alias id, else merge id).
class HourBucket {
 public:
  bool Contains(const std::string& id) const;
  // Stores the record under the id unless one is there; true when it stored it.
  bool Insert(const std::string& id, const UsageData& record);
  std::size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, UsageData> m_;
};

class Usage {
 public:
  struct Options {
    // Whether usage is counted; default: usage collection on and not the agent.
    std::function<bool()> enabled;
    library::clock::Clock* clock = nullptr;  // null: the process clock
    // The single-port probe; default: scanner::ScanPort.
    std::function<scanner::PortResult(const std::string&, int64_t, library::clock::Duration)> probe;
    std::size_t capacity = kUsageQueueCapacity;
  };
  Usage();
  explicit Usage(Options o);

  // A job run reached the device.
  void UpdateUsage(const std::string& addr, const std::string& container_id,
                   const std::string& alias_id, const std::string& merge_id);
  // Collects the job's device for the next batch probe, first running the batch when it is due.
  void CheckUsage(const Context& ctx, const JobConfigData& job);

  // The usage queue, for the usage reporting.
  library::chans::Channel<UsageData>& BufferedUsageChan() { return queue_; }
  // Records dropped because the queue was full.
  std::size_t Dropped() const { return dropped_.load(); }

  // The bucket of the current hour (made when missing, and the bucket of the hour two hours
  // earlier removed with it), and whether the id is new in it.
  std::pair<std::shared_ptr<HourBucket>, bool> isNewEntry(const std::string& id);
  // The batch probe of one collected job.
  void checkUsage(const Context& ctx, const JobConfigData& job);
  // Whether the job's device is reachable.
  bool scanPort(const Context& ctx, const JobConfigData& job);

 private:
  void Record(HourBucket& bucket, const std::string& id, UsageData record);

  Options o_;
  library::clock::Clock& clock_;
  std::mutex hours_mu_;
  std::map<int, std::shared_ptr<HourBucket>> hours_;  // HourlyUsageCacheExisting
  library::chans::Channel<UsageData> queue_;          // BufferedUsageChan
  std::atomic<std::size_t> dropped_{0};
  std::atomic<bool> full_{false};
  std::mutex checkJobsMutex;
  std::map<std::string, JobConfigData> checkJobs;  // by merge id
  library::clock::Time nextCheckUsage;             // zero: unset
};

// The accounting start-up installed; until then, one on the process clock.
Usage& Default();
// Installs u as the process's accounting (the caller keeps it alive while installed).
void Install(Usage* u);
void UpdateUsage(const std::string& addr, const std::string& container_id,
                 const std::string& alias_id, const std::string& merge_id);
void CheckUsage(const Context& ctx, const JobConfigData& job);

}  // namespace collector::usage
