#include "collector/executor/executordns/executordns.h"

#include <utility>

#include "collector/client/serviceclient/serviceclient.h"
#include "collector/config/collector.h"
#include "collector/executor/checksum/checksum.h"
#include "collector/executor/forwarder/forwarder.h"
#include "collector/log/log.h"
#include "internal/tolmapi/tolmapi.h"
#include "library/stringconv/stringconv.h"

namespace collector::executor::executordns {

namespace errors = library::errors;
namespace log = collector::log;
namespace tolmapi = internal::tolmapi;
namespace serviceclient = client::serviceclient;

Watcher::Watcher(Env env) : env_(std::move(env)) {}

cache::Caches& Watcher::Caches() { return env_.caches ? *env_.caches : cache::Default(); }
std::shared_ptr<dns::Lookup> Watcher::Lookup() {
  return env_.lookup ? env_.lookup : dns::Default();
}
library::clock::Clock& Watcher::Clock() {
  return env_.clock ? *env_.clock : library::clock::Default();
}

void Watcher::ExecuteDNSJob(const Context& ctx_in, const JobConfigData& job_in) {
  auto job = std::make_shared<JobConfigData>(job_in);
  const auto start = Clock().Now();
  const std::string& id = job->GetID();
  const std::string name = job->GetJobName();
  log::Debugf(ctx_in, "Executing DNS jobID:%v (%v) jobName:%v\n", id, job->Interval, name);
  const Context ctx = tolmapi::WithJob(ctx_in, job);
  if (ErrMsg err = ExecuteDNS(ctx, *job)) log::Debugf(ctx, "Failed DNS query - err:%v", err);
  log::Debugf(ctx, "Completed DNS jobID:%v (%v) jobName:%v duration:%v\n", id, job->Interval, name,
              Clock().Now().Sub(start));
}

data::DNSData Watcher::Build(const JobConfigData& job, const std::string& name,
                             const std::vector<std::string>& addrs) {
  data::DNSData d;
  const auto now = Clock().Now();
  auto& g = d.G();
  g.Timestamp = now;
  g.ModifiedAt = now;
  g.ServiceName = std::string(kServiceName);
  g.ServiceOwner = std::string(kServiceOwner);
  g.ServiceAlias = std::string(kServiceAlias);
  g.Resource = name;
  g.Address = config::GetIPAddress();
  g.MergeID = config::GetMergeID();
  if (job.DNS) d.I().CollectorID = job.DNS->MonitorDNS.CollectorID;
  std::string text = data::String(addrs);
  g.Size = static_cast<int64_t>(text.size());
  g.Checksum = checksum::CreateChecksum(text);
  d.I().ChecksumMasked = g.Checksum;
  d.SetContent(std::move(text));
  d.I().CustomType = "list";
  d.I().CustomList.Name = "References";
  if (job.DNS) d.I().CustomList.Values = job.DNS->MonitorDNS.References;
  return d;
}

ErrMsg Watcher::ExecuteDNS(const Context& ctx, const JobConfigData& job) {
  const std::string name =
      library::stringconv::ToLower(job.DNS ? job.DNS->MonitorDNS.DNSName : std::string());
  if (name.empty()) {
    (void)log::Errorf(ctx, "empty DNS name for job:%+v", job);
    return errors::UIError(kEmptyName);
  }
  const data::DNSDataMap previous = Caches().GetOrAllocateDNSCache(ctx, name, "");

  // The look-ups end only on a stop of the run's context: they are bounded by their own counts.
  dns::LookupResult found = Lookup()->LookupNameToIP(ctx, name);
  if (found.skipped) return nullptr;

  // The rest of the run (the comparison and the submissions) has its own deadline, counted from
  // here, so that a long series of look-ups still leaves the submission its time.
  auto [sctx, cancel] = tolmapi::WithTimeout(ctx, kRunDeadline);
  struct Release {
    std::function<void()> f;
    ~Release() { f(); }
  } release{cancel};

  if (found.err) {
    if (!errors::Is(found.err, dns::ErrNoSuchHost())) {
      return errors::Wrapf(found.err, "Failed to lookup IP address:%v", name);
    }
    if (!previous.contains(name)) {
      if (ErrMsg err = SubmitDNSStatusDetail(sctx, name, std::string(kNotFound))) {
        return errors::Wrap(err, "Failed to submit DNS status");
      }
      return nullptr;
    }
    // A name reported before is gone: its addresses are reported as removed.
    found.addrs.clear();
  }

  data::DNSDataMap current;
  current.emplace(name, Build(job, name, found.addrs));
  data::DNSDataMap changed;
  data::FindDiffDNSData(changed, previous, current);
  log::Debugf(sctx, "submitting %d dns change entries", changed.size());
  if (changed.empty()) return nullptr;
  if (ErrMsg err = SubmitDNSChangeData(sctx, job, changed)) {
    return errors::Wrapf(err, "Failed to submit changes(%d)", changed.size());
  }
  log::Debugf(sctx, "updating dnsChangeData:\n");
  if (Caches().DnsCacheUpdateChan().TrySend(std::move(changed)) != library::chans::Status::kOk) {
    (void)log::Warnf(sctx, "dns cache queue full or closed: %v not cached", name);
  }
  return nullptr;
}

void ExecuteDNSJob(const Context& ctx, const JobConfigData& job) {
  Watcher().ExecuteDNSJob(ctx, job);
}

ErrMsg ExecuteDNS(const Context& ctx, const JobConfigData& job) {
  return Watcher().ExecuteDNS(ctx, job);
}

ErrMsg SubmitDNSChangeData(const Context& ctx, const JobConfigData& job,
                           const data::DNSDataMap& records) {
  if (records.empty()) return nullptr;
  forwarder::ChangeList list;
  list.reserve(records.size());
  for (const auto& [name, record] : records) list.push_back(record.GetChangeData(ctx));
  return forwarder::SubmitChange(ctx, job, list);
}

ErrMsg SubmitDNSStatusDetail(const Context& ctx, const std::string& dnsName,
                             const std::string& statusDetail) {
  log::Debugf(ctx, "DNS status sent - name:%v detail:%v\n", dnsName, statusDetail);
  auto submitter =
      std::dynamic_pointer_cast<serviceclient::DNSStatusSubmitter>(serviceclient::Client());
  if (!submitter) {
    log::Debugf(ctx, "DNS status of name:%v not sent - the service client takes none", dnsName);
    return nullptr;
  }
  return submitter->SubmitDNSStatusDetail(ctx, dnsName, statusDetail);
}

}  // namespace collector::executor::executordns
