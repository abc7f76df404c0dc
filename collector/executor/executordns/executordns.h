// The runs of a DNS job ("monitordns"): the watched name's stable address set becomes one change
// record, compared with the DNS result cache and submitted; a name that does not exist and was
// never reported is sent once per run as a status detail instead.
#pragma once

#include <memory>
#include <string>

#include "collector/cache/datacache.h"
#include "collector/data/data.h"
#include "collector/dns/dns.h"
#include "collector/executor/executorjob/executorjob.h"
#include "internal/tolmapi/context.h"
#include "library/clock/clock.h"
#include "library/errors/errors.h"

namespace collector::executor::executordns {

using executorjob::JobConfigData;
using internal::tolmapi::Context;
using library::errors::ErrMsg;

// How long the work after the look-ups (comparison and submissions) may take.
inline constexpr library::clock::Duration kRunDeadline = std::chrono::seconds(60);
inline constexpr std::string_view kServiceName = "dns lookup";
inline constexpr std::string_view kServiceOwner = "system-internal";
inline constexpr std::string_view kServiceAlias = "dns";
inline constexpr std::string_view kNotFound = "DNS name not found";
inline constexpr std::string_view kEmptyName = "empty DNS name";

// What a run works with. Null members: the process's caches, look-up and clock.
struct Env {
  cache::Caches* caches = nullptr;
  std::shared_ptr<dns::Lookup> lookup;
  library::clock::Clock* clock = nullptr;
};

class Watcher {
 public:
  explicit Watcher(Env env = {});

  // One run with its log lines; errors are written as debug lines.
  void ExecuteDNSJob(const Context& ctx, const JobConfigData& job);
  // The body of a run.
  [[nodiscard]] ErrMsg ExecuteDNS(const Context& ctx, const JobConfigData& job);

 private:
  cache::Caches& Caches();
  std::shared_ptr<dns::Lookup> Lookup();
  library::clock::Clock& Clock();
  data::DNSData Build(const JobConfigData& job, const std::string& name,
                      const std::vector<std::string>& addrs);

  Env env_;
};

// The runs on the process's caches, look-up and clock.
void ExecuteDNSJob(const Context& ctx, const JobConfigData& job);
[[nodiscard]] ErrMsg ExecuteDNS(const Context& ctx, const JobConfigData& job);

// Submits the records as "dns" change records through the change forwarder; none: no error.
[[nodiscard]] ErrMsg SubmitDNSChangeData(const Context& ctx, const JobConfigData& job,
                                         const data::DNSDataMap& records);
// Sends the status of a name through the cloud API client when that is the process-wide
// service client. The agent's collector link carries no DNS status: there it sends nothing and
// gives no error.
[[nodiscard]] ErrMsg SubmitDNSStatusDetail(const Context& ctx, const std::string& dnsName,
                                           const std::string& statusDetail);

}  // namespace collector::executor::executordns
