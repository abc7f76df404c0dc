// The step log of a device validation, and the records of unsupported devices.
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "collector/log/ship.h"
#include "internal/messagetypes/class/class.h"
#include "library/clock/clock.h"
#include "library/errors/errors.h"
#include "library/format/format.h"
#include "library/record/record.h"

namespace internal::messagetypes::loggingservice {

using class_::CommandOutput;

struct DeviceStatusDetail {
  library::clock::Time ValidationTime;
  std::string DeviceKey;
  std::string TestRequestID;
  std::vector<CommandOutput> CommandOutputs;

  // Appends the formatted note and returns it.
  template <class... A>
  std::string Append(const std::string& command, std::string_view content_format,
                     const A&... args) {
    std::string text = library::format::Sprintf(content_format, args...);
    AppendOutput(command, text);
    return text;
  }
  // Appends the error's text and returns the error unchanged.
  [[nodiscard]] library::errors::ErrMsg Wrap(const std::string& command,
                                             library::errors::ErrMsg errmsg);
  // Appends "<formatted text> - err:<error text>" and returns the error unchanged.
  template <class... A>
  [[nodiscard]] library::errors::ErrMsg Wrapf(const std::string& command,
                                              library::errors::ErrMsg errmsg,
                                              std::string_view content_format, const A&... args) {
    AppendOutput(command, library::format::Sprintf(
                              "%v - err:%v", library::format::Sprintf(content_format, args...),
                              ErrorText(errmsg)));
    return errmsg;
  }
  // Appends every output of the map unchanged, in map order.
  void SetMap(const std::map<std::string, CommandOutput>& outputs);
  bool IsEmpty() const;
  // A copy made under the record's lock, for a reader while a writer may still append (a
  // validation's worker that outlived its run).
  DeviceStatusDetail Snapshot() const;

  RECORD_FIELDS(DeviceStatusDetail, FIELD(ValidationTime), FIELD(DeviceKey), FIELD(TestRequestID),
                FIELD(CommandOutputs));

 private:
  // Guards the appends; a copy of the record has a lock of its own.
  struct Lock {
    Lock() = default;
    Lock(const Lock&) {}
    Lock& operator=(const Lock&) { return *this; }
    std::mutex mu;
  };
  void AppendOutput(const std::string& command, std::string content);
  static std::string ErrorText(const library::errors::ErrMsg& err);
  mutable Lock lock_;
};

// The sender of a log batch.
struct LogID {
  std::string PrivateIP;
  std::string Mac;
  RECORD_FIELDS(LogID, FIELD(PrivateIP), FIELD(Mac));
};

// A batch of shipped log lines, and of connection-log entries.
struct LogMessageRequest {
  loggingservice::LogID LogID;
  std::string CollectorID;
  std::vector<collector::log::LogEntry> Logs;
  int64_t Size = 0;  // bytes of the entries' messages
  RECORD_FIELDS(LogMessageRequest, EMBED(LogID), FIELD(CollectorID), FIELD(Logs), FIELD(Size));
};

struct ConnectionLogMessageRequest {
  loggingservice::LogID LogID;
  std::string CollectorID;
  std::vector<collector::log::ConnectionLogEntry> Logs;
  int64_t Size = 0;
  RECORD_FIELDS(ConnectionLogMessageRequest, EMBED(LogID), FIELD(CollectorID), FIELD(Logs),
                FIELD(Size));
};

struct DeviceUnsupported {
  library::clock::Time ValidationTime;
  std::string Addr;
  std::string TestRequestID;
  std::string Detail;
  RECORD_FIELDS(DeviceUnsupported, FIELD(ValidationTime), FIELD(Addr), FIELD(TestRequestID),
                FIELD(Detail));
};

}  // namespace internal::messagetypes::loggingservice
