#include "collector/monitor/monitor.h"

#include <utility>

#include "internal/messagetypes/access/access.h"

namespace collector::monitor {

namespace errors = library::errors;

std::shared_ptr<ServiceConfig> PublishedService(ServiceConfig service) {
  if (service.Timeout == library::clock::Duration::zero()) {
    service.Timeout = executor::executorjob::DefaultJobTimeout;
  }
  return std::make_shared<ServiceConfig>(std::move(service));
}

JobResult GetMonitorJobConfigData(const MonitorConfig& monitor,
                                  const executor::ConfigTables& tables) {
  JobConfigData job;
  job.Type = std::string(internal::messagetypes::configservice::jobtype::kMonitor);
  job.MonitorID = monitor.MonitorID;
  job.UpdatedAt = monitor.UpdatedAt;
  job.Vars = monitor.Vars;
  job.Service = tables.Service(monitor.ServiceID);
  if (!job.Service) return {{}, errors::Errorf("unable to find ServiceID: %s", monitor.ServiceID)};
  job.Device = tables.Device(monitor.DeviceID);
  if (!job.Device) return {{}, errors::Errorf("unable to find DeviceID: %s", monitor.DeviceID)};
  job.Access = tables.Access(monitor.AccessID);
  if (!job.Access && !job.Device->IsLocal()) {
    return {{}, errors::Errorf("unable to find AccessID: %s", monitor.AccessID)};
  }
  job.InitID();
  job.Interval = monitor.Interval;
  if (job.Interval == library::clock::Duration::zero()) job.Interval = job.Service->Interval;
  if (job.Service->Timeout == library::clock::Duration::zero()) {
    job.Service = PublishedService(*job.Service);
  }
  if (!job.Access) {
    job.Access = internal::messagetypes::access::NewLocalAccessConfig(job.Device->DeviceProtocol);
  }
  job.StartAt = monitor.StartAt;
  return {std::move(job), nullptr};
}

}  // namespace collector::monitor
