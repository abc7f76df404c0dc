// The job a monitor of the monitor configuration becomes, from the service, device and
// credential tables of the configuration.
#pragma once

#include <memory>

#include "collector/executor/executor.h"
#include "collector/executor/executorjob/executorjob.h"
#include "internal/messagetypes/configservice/monitorconfig/monitorconfig.h"
#include "library/errors/errors.h"

namespace collector::monitor {

using executor::JobConfigData;
using executor::ServiceConfig;
using internal::messagetypes::configservice::monitorconfig::MonitorConfig;

struct [[nodiscard]] JobResult {
  JobConfigData job;
  library::errors::ErrMsg err;
};

// A monitor job of type "monitor" over the tables' service, device and credential (a local
// device without one gets the local credential of its protocol). The tables' records are
// shared with running jobs and never changed: a service without a timeout gives the job a copy
// with the default one.
JobResult GetMonitorJobConfigData(const MonitorConfig& monitor,
                                  const executor::ConfigTables& tables = executor::Tables());

// The service as it is published in the tables: a copy of its own, with the default job
// timeout when it has none.
std::shared_ptr<ServiceConfig> PublishedService(ServiceConfig service);

}  // namespace collector::monitor
