#include "collector/log/ship.h"

#include <memory>

#include "collector/log/log.h"
#include "internal/tolmapi/tolmapi.h"

namespace collector::log {
namespace {

struct ShipState {
  std::mutex mu;
  std::string service_type;
  ShipQueue<LogEntry> logs{kShipQueueCapacity};
  ShipQueue<ConnectionLogEntry> conns{kShipQueueCapacity};
};

ShipState& State() {
  static ShipState* s = new ShipState();  // lives to the end of the process
  return *s;
}

bool IsCollector() { return ServiceType() == "collector"; }

}  // namespace

ShipQueue<LogEntry>& LogQueue() { return State().logs; }
ShipQueue<ConnectionLogEntry>& ConnectionLogQueue() { return State().conns; }

void ResetShipQueues() {
  LogQueue().Clear();
  ConnectionLogQueue().Clear();
}

std::string ServiceType() {
  auto& s = State();
  std::lock_guard lock(s.mu);
  return s.service_type;
}

void SetServiceType(std::string type) {
  auto& s = State();
  std::lock_guard lock(s.mu);
  s.service_type = std::move(type);
}

void Ship(Time t, const std::string& prefix, const std::string& masked, const std::string& chain,
          const Context& ctx, const LogDataMap* data, const internal::tolmapi::LogFields& fields) {
  if (!IsCollector()) return;
  bool ship = false;
  if (prefix == "ALERT" || prefix == "ERROR") {
    ship = true;
  } else if (prefix == "DEBUG") {
    ship = IsDebug(ctx);
  } else if (prefix == "INFO" || prefix == "WARN") {
    ship = IsDebug(ctx) || (fields.has_job && !fields.is_device_job) || fields.addr.empty();
  }
  if (!ship) return;
  LogEntry e;
  e.TimeNano = t;
  e.Level = prefix;
  e.Message = masked;
  e.Files = chain;
  e.Protocol = fields.protocol;
  e.ConnType = fields.conn_type;
  e.ValidationType = fields.validation_type;
  e.JobType = fields.job_type;
  e.Addr = fields.addr;
  e.ContainerID = fields.container_id;
  e.TraceID = fields.trace_id;
  e.ServiceKey = fields.service_key;
  e.CommandLine = fields.command;
  if (data != nullptr) e.Data = *data;
  LogQueue().TryPut(std::move(e));
}

void QueueConnectionLog(const Context& ctx, const std::source_location& where,
                        ConnectionLogStatus status, std::string message) {
  if (!IsCollector()) return;
  internal::tolmapi::LogFields fields = internal::tolmapi::GetLogFields(ctx);
  ConnectionLogEntry e;
  e.TimeNano = Now();
  e.Status = std::move(status);
  e.Message = std::move(message);
  e.Files = Frame(where);
  e.Protocol = fields.protocol;
  e.ConnType = fields.conn_type;
  e.DeviceID = fields.device_id;
  e.MergeID = fields.merge_id;
  e.Addr = fields.addr;
  e.ContainerID = fields.container_id;
  e.AccessName = fields.access_name;
  e.TraceID = fields.trace_id;
  ConnectionLogQueue().TryPut(std::move(e));
}

}  // namespace collector::log
