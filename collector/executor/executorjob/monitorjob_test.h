// The job the engine's tests run: a monitor job of service "svc" of "owner" on one device.
#pragma once

#include <memory>
#include <string>

#include "collector/executor/executorjob/executorjob.h"

namespace collector::executor::executorjob::testing {

inline JobConfigData MonitorJob(const std::string& addr) {
  JobConfigData job;
  job.Type = "monitor";
  job.Service = std::make_shared<mt::service::ServiceConfig>();
  job.Service->Name = "svc";
  job.Service->Owner = "owner";
  job.Device = std::make_shared<mt::device::DeviceConfig>();
  job.Device->Addr = addr;
  return job;
}

}  // namespace collector::executor::executorjob::testing
