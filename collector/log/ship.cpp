#include "collector/log/ship.h"

#include <atomic>
#include <memory>

#include "collector/log/log.h"
#include "internal/tolmapi/tolmapi.h"

namespace collector::log {
namespace {

struct ShipState {
  std::mutex mu;
  std::string service_type;
  library::chans::Channel<LogEntry> logs{kShipQueueCapacity};
  library::chans::Channel<ConnectionLogEntry> conns{kShipQueueCapacity};
  std::atomic<uint64_t> dropped_logs{0};
  std::atomic<uint64_t> dropped_conns{0};
};

ShipState& State() {
  static ShipState* s = new ShipState();  // lives to the end of the process
  return *s;
}

bool IsCollector() { return ServiceType() == "collector"; }

}  // namespace

library::chans::Channel<LogEntry> LogChan() {
  auto& s = State();
  std::lock_guard lock(s.mu);
  return s.logs;
}

library::chans::Channel<ConnectionLogEntry> ConnectionLogChan() {
  auto& s = State();
  std::lock_guard lock(s.mu);
  return s.conns;
}

uint64_t DroppedLogEntries() { return State().dropped_logs.load(); }
uint64_t DroppedConnectionLogEntries() { return State().dropped_conns.load(); }

void ResetShipQueues() {
  auto& s = State();
  std::lock_guard lock(s.mu);
  s.logs = library::chans::Channel<LogEntry>(kShipQueueCapacity);
  s.conns = library::chans::Channel<ConnectionLogEntry>(kShipQueueCapacity);
  s.dropped_logs.store(0);
  s.dropped_conns.store(0);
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
  if (LogChan().TrySend(std::move(e)) != library::chans::Status::kOk) {
    State().dropped_logs.fetch_add(1);
  }
}

void QueueConnectionLog(const Context& ctx, const std::source_location& where,
                        ConnectionLogStatus status, std::string message) {
  if (!IsCollector()) return;
  internal::tolmapi::LogFields fields = internal::tolmapi::GetLogFields(ctx);
  ConnectionLogEntry e;
  e.TimeNano = Now();
  e.Status = std::move(status);
  e.Message = Mask(ctx, message);  // shipped like a log line: the context's secrets hidden
  e.Files = Frame(where);
  e.Protocol = fields.protocol;
  e.ConnType = fields.conn_type;
  e.DeviceID = fields.device_id;
  e.MergeID = fields.merge_id;
  e.Addr = fields.addr;
  e.ContainerID = fields.container_id;
  e.AccessName = fields.access_name;
  e.TraceID = fields.trace_id;
  if (ConnectionLogChan().TrySend(std::move(e)) != library::chans::Status::kOk) {
    State().dropped_conns.fetch_add(1);
  }
}

}  // namespace collector::log
