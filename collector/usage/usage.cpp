#include "collector/usage/usage.h"

#include "collector/config/collector.h"
#include "collector/log/log.h"
#include "internal/addrinit/addrinit.h"
#include "internal/messagetypes/device/device.h"
#include "internal/tolmapi/tolmapi.h"
#include "library/fd/socket.h"
#include "library/runtime/installed.h"

namespace collector::usage {

namespace tolmapi = internal::tolmapi;
namespace device = internal::messagetypes::device;
namespace log = collector::log;
namespace addrinit = internal::addrinit;

bool HourBucket::Contains(const std::string& id) const {
  std::lock_guard lock(mu_);
  return m_.contains(id);
}

bool HourBucket::Insert(const std::string& id, const UsageData& record) {
  std::lock_guard lock(mu_);
  return m_.try_emplace(id, record).second;
}

std::size_t HourBucket::Size() const {
  std::lock_guard lock(mu_);
  return m_.size();
}

namespace {

bool CountsUsage() { return config::GetCollectUsage() && addrinit::ServiceName() != "agent"; }

std::string UsageID(const std::string& alias_id, const std::string& merge_id) {
  return alias_id.empty() ? merge_id : alias_id;
}

}  // namespace

Usage::Usage() : Usage(Options{}) {}

Usage::Usage(Options o)
    : o_(std::move(o)),
      clock_(o_.clock ? *o_.clock : library::clock::Default()),
      queue_(o_.capacity) {
  if (!o_.enabled) o_.enabled = CountsUsage;
  if (!o_.probe) o_.probe = scanner::ScanPort;
}

std::pair<std::shared_ptr<HourBucket>, bool> Usage::isNewEntry(const std::string& id) {
  const int hour = clock_.Now().Hour();
  std::shared_ptr<HourBucket> bucket;
  {
    std::lock_guard lock(hours_mu_);
    auto& slot = hours_[hour];
    if (!slot) {
      slot = std::make_shared<HourBucket>();
      hours_.erase((hour + 22) % 24);
      return {slot, true};
    }
    bucket = slot;
  }
  return {bucket, !bucket->Contains(id)};
}

void Usage::Record(HourBucket& bucket, const std::string& id, UsageData record) {
  // Of two runs that found the id new at once, one records it.
  if (!bucket.Insert(id, record)) return;
  if (queue_.TrySend(std::move(record)) == library::chans::Status::kOk) {
    full_.store(false);
    return;
  }
  ++dropped_;
  if (!full_.exchange(true)) {
    (void)log::Warnf(tolmapi::Background(), "usage queue full - dropping usage records");
  }
}

void Usage::UpdateUsage(const std::string& addr, const std::string& container_id,
                        const std::string& alias_id, const std::string& merge_id) {
  if (!o_.enabled()) return;
  const std::string id = UsageID(alias_id, merge_id);
  auto [bucket, fresh] = isNewEntry(id);
  if (!fresh) return;
  Record(*bucket, id,
         UsageData{.Addr = addr,
                   .ContainerID = container_id,
                   .AliasID = alias_id,
                   .MergeID = merge_id,
                   .Timestamp = clock_.Now()});
}

void Usage::CheckUsage(const Context& ctx, const JobConfigData& job) {
  if (!o_.enabled() || !job.Device) return;
  std::lock_guard lock(checkJobsMutex);
  const auto now = clock_.Now();
  if (nextCheckUsage.IsZero() || !now.Before(nextCheckUsage)) {
    nextCheckUsage = now.Add(kCheckUsagePeriod);
    auto [bctx, trace] = tolmapi::NewTraceID(ctx);
    for (const auto& [merge_id, collected] : checkJobs) {
      if (bctx.Done()) break;  // a stop ends the batch
      checkUsage(bctx, collected);
    }
    checkJobs.clear();
  }
  checkJobs.try_emplace(job.Device->MergeID, job);
}

void Usage::checkUsage(const Context& ctx, const JobConfigData& job) {
  if (!job.Device) return;
  const auto& d = *job.Device;
  const std::string id = UsageID(d.AliasID, d.MergeID);
  auto [bucket, fresh] = isNewEntry(id);
  if (!fresh || !scanPort(ctx, job)) return;
  Record(*bucket, id,
         UsageData{.Addr = d.Addr,
                   .ContainerID = d.ContainerID,
                   .AliasID = d.AliasID,
                   .MergeID = d.MergeID,
                   .Timestamp = clock_.Now()});
}

bool Usage::scanPort(const Context& ctx, const JobConfigData& job) {
  if (!job.Device || job.Device->Addr.empty()) return false;
  const std::string protocol = device::GetProtocol(*job.Device);
  if (protocol == device::kProtocolAgent || protocol == device::kProtocolProxy ||
      protocol == device::kProtocolCollector) {
    return true;
  }
  std::vector<int64_t> ports;
  if (protocol == device::kProtocolSSH) {
    ports = job.GetJobSSHPorts();
  } else if (protocol == device::kProtocolTelnet) {
    ports = job.GetJobTelnetPorts();
  } else {
    return false;
  }
  const std::string& addr = job.Device->Addr;
  unsigned char buf[16];
  if (::inet_pton(AF_INET, addr.c_str(), buf) != 1 &&
      ::inet_pton(AF_INET6, addr.c_str(), buf) != 1) {
    log::Debugf(ctx, "usage probe - not an IP address:%v", addr);
    return false;
  }
  for (int64_t port : ports) {
    if (ctx.Done()) return false;
    if (o_.probe(addr, port, kProbeLimit).state == scanner::scan::kPortStateOpen) return true;
  }
  return false;
}

namespace {
library::runtime::Installed<Usage>& Slot() {
  static library::runtime::Installed<Usage> slot([] { return new Usage(); });
  return slot;
}
}  // namespace

Usage& Default() { return Slot().Get(); }
void Install(Usage* u) { Slot().Install(u); }

void UpdateUsage(const std::string& addr, const std::string& container_id,
                 const std::string& alias_id, const std::string& merge_id) {
  Default().UpdateUsage(addr, container_id, alias_id, merge_id);
}

void CheckUsage(const Context& ctx, const JobConfigData& job) { Default().CheckUsage(ctx, job); }

}  // namespace collector::usage
