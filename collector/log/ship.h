// Shipping of log lines and connection-log entries to the logging service of the collector
// service type. Lines and entries are queued only there; in every other service type (the
// agent's among them) nothing is queued.
#pragma once

#include <cstdint>
#include <string>

#include "collector/log/logger.h"
#include "internal/tolmapi/context.h"
#include "library/chans/channel.h"
#include "library/record/record.h"

namespace collector::log {

// One shipped log line.
struct LogEntry {
  Time TimeNano;
  std::string Level;
  std::string Message;  // masked, without the header
  std::string Files;
  int64_t GoroutineID = 0;
  int64_t GoroutineMax = 0;
  std::string Protocol;
  std::string ConnType;
  std::string ValidationType;
  std::string JobType;
  std::string Addr;
  std::string ContainerID;
  std::string TraceID;
  std::string ServiceKey;
  std::string CommandLine;
  // Structured data of the line. The record encoding has no form for values of any type, so
  // it stays out of the field table.
  LogDataMap Data;
  RECORD_FIELDS(LogEntry, FIELD(TimeNano), FIELD(Level), FIELD(Message), FIELD(Files),
                FIELD(GoroutineID), FIELD(GoroutineMax), FIELD(Protocol), FIELD(ConnType),
                FIELD(ValidationType), FIELD(JobType), FIELD(Addr), FIELD(ContainerID),
                FIELD(TraceID), FIELD(ServiceKey), FIELD(CommandLine));
};

// The outcome of a connection attempt: "success" or "failed".
using ConnectionLogStatus = std::string;

// One connection-log entry.
struct ConnectionLogEntry {
  Time TimeNano;
  ConnectionLogStatus Status;
  std::string Message;
  std::string Files;
  std::string Protocol;
  std::string ConnType;
  std::string DeviceID;
  std::string MergeID;
  std::string Addr;
  std::string ContainerID;
  std::string AccessName;
  std::string TraceID;
  RECORD_FIELDS(ConnectionLogEntry, FIELD(TimeNano), FIELD(Status), FIELD(Message), FIELD(Files),
                FIELD(Protocol), FIELD(ConnType), FIELD(DeviceID), FIELD(MergeID), FIELD(Addr),
                FIELD(ContainerID), FIELD(AccessName), FIELD(TraceID));
};

// Capacity of each shipping queue.
inline constexpr size_t kShipQueueCapacity = 2001;

// The two shipping queues. A put on a full queue drops the entry and counts it, so that
// logging never waits for the logging service.
library::chans::Channel<LogEntry> LogChan();
library::chans::Channel<ConnectionLogEntry> ConnectionLogChan();
uint64_t DroppedLogEntries();
uint64_t DroppedConnectionLogEntries();
// Makes both queues anew, empty, and clears the drop counts (start-up, tests).
void ResetShipQueues();

// The service type given to Initialize.
std::string ServiceType();
void SetServiceType(std::string type);

// The shipping step of one written line.
void Ship(Time t, const std::string& prefix, const std::string& masked, const std::string& chain,
          const Context& ctx, const LogDataMap* data, const internal::tolmapi::LogFields& fields);

// Queues one connection-log entry (collector service type only), its message masked as the
// console log masks.
void QueueConnectionLog(const Context& ctx, const std::source_location& where,
                        ConnectionLogStatus status, std::string message);

}  // namespace collector::log
