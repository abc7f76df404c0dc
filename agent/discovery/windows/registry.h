// The registry of the agent's own host: the registry job, which reads every watched value,
// compares the records with the registry result cache and submits what is new or updated,
// and the registry validation, which checks that the values a service requires exist and
// match. Both read the registry through the host layer.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "collector/cache/datacache.h"
#include "collector/data/data.h"
#include "collector/executor/forwarder/forwarder.h"
#include "collector/localhost/localhost.h"
#include "internal/messagetypes/service/service.h"
#include "library/clock/clock.h"
#include "platform/platform.h"

namespace agent::discovery::windows {

using collector::data::RegData;
using collector::data::RegDataMap;
using collector::executor::forwarder::ChangeList;
using collector::localhost::Context;
using collector::localhost::ErrMsg;
using collector::localhost::JobConfigData;
using collector::localhost::MsgRegValidation;
using collector::localhost::ResultQueue;
using internal::messagetypes::service::MonitoredReg;

// The most value names read from one key.
inline constexpr size_t kMaxValueNames = 10000;

struct [[nodiscard]] HKeyResult {
  platform::RegRoot root = platform::kHKeyLocalMachine;
  ErrMsg err;
};

// The root of a root name ("HKEY_LOCAL_MACHINE"; the name compared exactly). Any other name
// gives the error "invalid HKEY:<name>" beside the local-machine root.
HKeyResult GetHKey(std::string_view name);

struct [[nodiscard]] ContentResult {
  std::string content;
  ErrMsg err;
};

// Hands a job's change records on: the change forwarder's SubmitChange in the agent.
using SubmitFunc =
    std::function<ErrMsg(const Context& ctx, const JobConfigData& job, const ChangeList& list)>;

class Registry {
 public:
  // host null: the installed host at each use; clock null: the process clock; caches null:
  // the process's result caches; submit empty: the change forwarder.
  explicit Registry(std::shared_ptr<platform::HostIF> host = nullptr,
                    library::clock::Clock* clock = nullptr,
                    collector::cache::Caches* caches = nullptr, SubmitFunc submit = {});

  // One run of a registry job ("monitor" or "testreg") on this host. Only a failed submission
  // is an error; a value that cannot be read becomes a record whose content is the error.
  [[nodiscard]] ErrMsg ExecuteLocalRegistry(const Context& ctx, const JobConfigData& job);

  // Tests the required values of the request and sends one result on results.
  void GetRegValidation(const Context& ctx, ResultQueue results, const MsgRegValidation& msg);

  // The content of one watched entry: a line "<root>\<path>\<name>: <text>" for each value of
  // the key whose name the entry's pattern finds, in byte order, each ending in a newline.
  ContentResult getRegKeyValuesForPath(const MonitoredReg& entry);
  // The record of one watched entry.
  RegData getLocalRegContent(const Context& ctx, const JobConfigData& job,
                             const MonitoredReg& entry);
  // The records of every watched entry of the job, keyed as the cache keys them; nothing when
  // reading them took longer than the service's time limit.
  std::optional<RegDataMap> getLocalEachRegContent(const Context& ctx, const JobConfigData& job);
  // Submits the records as change records.
  [[nodiscard]] ErrMsg submitRegChangeData(const Context& ctx, const RegDataMap& records,
                                           const JobConfigData& job);

 private:
  std::shared_ptr<platform::HostIF> Host() const;
  library::clock::Clock& Clock() const;
  collector::cache::Caches& Caches() const;

  std::shared_ptr<platform::HostIF> host_;
  library::clock::Clock* clock_;
  collector::cache::Caches* caches_;
  SubmitFunc submit_;
};

}  // namespace agent::discovery::windows
