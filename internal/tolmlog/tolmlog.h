// The log front end of the service code (the document store layer and the parse feedback):
// levelled calls like those of the console log, plus the alert and security records and the
// audit hook of store writes.
//
// In the collector service type each call is passed on to the console log (collector/log).
// In every other service type a call writes one line through the backend logger (the console
// log while the embedding service has set none) and ships a record, as a JSON document, to the
// dated log index of its type in the document store, through one batcher:
//
//   tolmlog::Infof(ctx, "indexed %v records\n", n);          // one line feed is dropped
//   return tolmlog::Errorf(ctx, "put failed: %v", err);     // a user-facing error of the text
//
// The message is masked as the console log masks it (every secret the context lists becomes
// "********") before it is written or shipped, and so are the texts of a LogDataMap passed last.
// Shipping never fails a call: records that cannot be shipped are dropped, reported on standard
// error by the plain logger.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "collector/log/log.h"
#include "internal/tolmapi/tolmapi.h"
#include "internal/tolmes/esrest/esrest.h"
#include "internal/tolmlog/logdatamap/logdatamap.h"
#include "library/chans/channel.h"
#include "library/clock/clock.h"
#include "library/errors/errors.h"
#include "library/format/format.h"
#include "library/record/record.h"
#include "library/runtime/pool.h"
#include "library/runtime/runtime.h"

namespace internal::tolmlog {

using collector::log::Ctx;
using internal::tolmapi::Context;
using library::clock::Duration;
using library::clock::Time;
using library::errors::ErrMsg;
using library::errors::PlainErr;
using logdatamap::LogDataMap;

// ---- records ----

// The shipped record; each document key is the field's name.
struct BaseLogType {
  Time TimeNano;
  std::string Message;
  std::string Username;
  std::string OrgID;
  std::string ServiceName;
  std::string ServiceAddr;
  std::string Level;  // "DEBUG", "INFO", "WARN", "ERROR" or "ALERT"
  std::string Files;
  std::string TraceID;
  std::string GoID;
  std::string UserIP;
  LogDataMap Data;
  RECORD_FIELDS(BaseLogType, FIELD(TimeNano), FIELD(Message), FIELD(Username), FIELD(OrgID),
                FIELD(ServiceName), FIELD(ServiceAddr), FIELD(Level), FIELD(Files), FIELD(TraceID),
                FIELD(GoID), FIELD(UserIP), FIELD(Data));
};

// What the three record kinds share.
class BaseLog {
 public:
  virtual ~BaseLog() = default;
  // Sets TimeNano to t (the current UTC time when t is the zero time) and GoID to the calling
  // thread's number.
  void Init(Time t);
  virtual BaseLogType& Base() = 0;
  // The JSON document of the record.
  virtual std::string Document() const = 0;
};

struct ServiceLog final : BaseLog {
  BaseLogType Base_;
  BaseLogType& Base() override { return Base_; }
  std::string Document() const override;
  RECORD_FIELDS(ServiceLog, EMBED(Base_));
};

struct AlertLog final : BaseLog {
  BaseLogType Base_;
  BaseLogType& Base() override { return Base_; }
  std::string Document() const override;
  RECORD_FIELDS(AlertLog, EMBED(Base_));
};

struct SecurityLog final : BaseLog {
  BaseLogType Base_;
  std::string BadOrgID;
  std::string Object;
  std::string ObjectID;
  std::string Action;
  BaseLogType& Base() override { return Base_; }
  std::string Document() const override;
  RECORD_FIELDS(SecurityLog, EMBED(Base_), FIELD(BadOrgID), FIELD(Object), FIELD(ObjectID),
                FIELD(Action));
};

// ---- package state, set by the embedding service ----

// The backend levelled logger, on the level scale of the error values (2 error, 3 warning,
// 4 info, 5 debug).
struct LogField {
  std::string key, value;
};
class BackendLogger {
 public:
  virtual ~BackendLogger() = default;
  virtual uint32_t Level() const = 0;
  virtual void Log(uint32_t level, const std::string& message,
                   const std::vector<LogField>& fields) = 0;
};
// Null (the start) writes the lines through the console log, whose level is debug while its
// debug output is wanted for the call's context, else info.
void SetLogger(std::shared_ptr<BackendLogger> logger);

// The store client records are shipped with; unset at start (records are then dropped).
void SetESOpsClient(std::shared_ptr<tolmes::esrest::Client> client);
std::shared_ptr<tolmes::esrest::Client> ESOpsClient();
// Stamped into every record; empty at start.
void SetServiceName(std::string name);
void SetServiceAddr(std::string addr);
// The organisations for which debug records are wanted; empty at start (all of them).
void SetDebugOrgIDs(std::map<std::string, bool> ids);

// Stops the batcher: what it holds is sent and the sends in flight finish. Records shipped
// afterwards are dropped.
void Shutdown();
// Shutdown, then the package state as at start (tests).
void ResetForTest();
// The clock of the batcher made from now on (the host's clock when null, as at start).
void SetBatcherClockForTest(library::clock::Clock* clk);

// ---- queries ----

// Debug records are wanted for the context: no organisation listed, no "orgid" in the context,
// or its organisation listed as true.
bool IsDebug(const Context& ctx);
// The calling thread's number, in decimal.
std::string GoID();

// ---- shipping ----

// One queued record.
struct logItemType {
  Context ctx;
  std::string indexName;  // always empty
  std::string docType;    // the log index type, such as "servicelog"
  std::shared_ptr<BaseLog> log;
};

// Gathers records into batches of at most maxCapacity, or of what came within timeout, and
// sends each batch with the store client on a bounded pool, so that the loop never waits for
// the store. Its timers run on the clock it is given, else on the host's clock. The loop is a
// task of the runtime it is given; the runtime's stop ends it as Stop does.
class Batcher {
 public:
  Batcher(std::string name, int capacity, Duration interval,
          std::shared_ptr<tolmes::esrest::Client> client, library::clock::Clock* clk = nullptr,
          library::runtime::Runtime& rt = library::runtime::Default());
  ~Batcher();
  Batcher(const Batcher&) = delete;
  Batcher& operator=(const Batcher&) = delete;

  // Queues the item, waiting while the queue is full; false once the batcher is stopped.
  bool Push(logItemType item);
  // Ends the loop: what it gathered and what is queued is sent, the sends finish, the loop's
  // thread is joined. Idempotent.
  void Stop();

  const std::string& name() const { return name_; }
  int maxCapacity() const { return maxCapacity_; }
  Duration timeout() const { return timeout_; }

 private:
  void run(std::stop_token st);
  void Send(std::vector<logItemType> batch);

  const std::string name_;
  const int maxCapacity_;
  const Duration timeout_;
  library::chans::Channel<logItemType> input_;
  std::shared_ptr<tolmes::esrest::Client> esLogClient_;
  library::clock::Clock& clock_;
  library::runtime::Pool sends_;
  library::runtime::Task task_;
};

// A running batcher. A capacity or interval below 1 counts as the default (2500, 30 s).
std::unique_ptr<Batcher> NewBatcher(const std::string& name, int capacity, Duration interval,
                                    std::shared_ptr<tolmes::esrest::Client> client,
                                    library::clock::Clock* clk = nullptr);
// The batcher of the environment: none when "LOG_BATCH_DISABLED" is set to anything but "" or
// "false"; capacity "LOG_BATCH_MAX_CAPACITY" (2500), interval "LOG_BATCH_INTERVAL" seconds (30).
std::unique_ptr<Batcher> initLogBatcher(const std::string& name,
                                        std::shared_ptr<tolmes::esrest::Client> client,
                                        library::clock::Clock* clk = nullptr);
// Sends one batch in one bulk request (the client, else the package's store client); an item
// without a type or whose index cannot be ensured is skipped and reported.
void SubmitBatch(std::shared_ptr<tolmes::esrest::Client> client,
                 const std::vector<logItemType>& batch);

// Ships one record of the index type: queued on the batcher (made on the first call), or,
// with batching disabled, written at once.
[[nodiscard]] PlainErr SubmitLog(const Context& ctx, const std::string& index_type,
                                 std::shared_ptr<BaseLog> record);

// ---- log indexes ----

struct [[nodiscard]] IndexNameDate {
  std::string name;    // "servicelog-2024.03"
  std::string period;  // "2024.03"
  ErrMsg err;
};
// The index of the type for the current UTC date: month ("alertlog", "querylog", "metriclog",
// "servicelog", "securitylog", "collectorlog"), year ("migrationlog"), ISO week with week 53 as
// 01 ("connectionlog") or day ("daily-placeholder"); any other type is an error.
IndexNameDate GetLogIndexNameDate(const std::string& index_type);
// The body of a new log index of the type.
std::string GetLogIndexSettings(const std::string& index_type);

struct [[nodiscard]] IndexName {
  std::string name;
  ErrMsg err;
};
// The current index of the type, created when the store lacks it; the store is asked once per
// type and period.
IndexName EnsureLogIndex(const Context& ctx, const std::string& index_type);

// ---- levelled calls ----

namespace detail {

enum class Op { kDebug, kInfo, kWarn, kError, kAlert, kErrorValues };

inline std::string_view StripTrailingLn(std::string_view format) {
  if (!format.empty() && format.back() == '\n') format.remove_suffix(1);
  return format;
}

// The backend level is exactly debug and debug records are wanted for the context.
bool DebugWanted(const Context& ctx);

// One call: the line, the record, the result. single_err is the one argument of Error when it
// is an error.
ErrMsg Write(Op op, const Ctx& c, const std::string_view* format,
             std::span<const library::format::Arg> args, const ErrMsg& line_err,
             const LogDataMap* data, const PlainErr& single_err);

ErrMsg Security(const Ctx& c, std::string_view action, std::string_view index_type,
                std::string_view model_org_id, std::string_view reference, bool has_args,
                const std::string& detail, const ErrMsg& line_err, const LogDataMap* data);

template <class... A>
ErrMsg EmitArgs(Op op, const Ctx& c, const std::string_view* format, const LogDataMap* data,
                const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return Write(op, c, format, {}, nullptr, data, nullptr);
  } else {
    PlainErr single;
    if constexpr (sizeof...(A) == 1) {
      using L = std::remove_cvref_t<std::tuple_element_t<0, std::tuple<A...>>>;
      if constexpr (std::is_convertible_v<const L&, PlainErr>) single = PlainErr(args...);
    }
    const std::array<library::format::Arg, sizeof...(A)> erased{library::format::MakeArg(args)...};
    return Write(op, c, format, erased, collector::log::detail::LastErrMsg(args...), data, single);
  }
}

using collector::log::detail::WithData;

template <class... A>
ErrMsg Emit(Op op, const Ctx& c, const std::string_view* format, const A&... args) {
  return WithData([&](const LogDataMap* data,
                      const auto&... rest) { return EmitArgs(op, c, format, data, rest...); },
                  args...);
}

}  // namespace detail

template <class... A>
void Debugf(Ctx c, std::string_view format, const A&... args) {
  if (!detail::DebugWanted(c.ctx)) return;
  // The line is all an info or debug call wants: it carries no error.
  (void)detail::Emit(detail::Op::kDebug, c, &format, args...);
}
template <class... A>
void Debug(Ctx c, const A&... args) {
  if (!detail::DebugWanted(c.ctx)) return;
  // The line is all an info or debug call wants: it carries no error.
  (void)detail::Emit(detail::Op::kDebug, c, nullptr, args...);
}
template <class... A>
void Infof(Ctx c, std::string_view format, const A&... args) {
  // The line is all an info or debug call wants: it carries no error.
  (void)detail::Emit(detail::Op::kInfo, c, &format, args...);
}
// A WARN line; gives back a user-facing warning of the message (the console log's result in the
// collector service type).
template <class... A>
library::errors::Logged Warnf(Ctx c, std::string_view format, const A&... args) {
  return detail::Emit(detail::Op::kWarn, c, &format, args...);
}
// An ERROR line; gives back a user-facing error of the message.
template <class... A>
library::errors::Logged Errorf(Ctx c, std::string_view format, const A&... args) {
  return detail::Emit(detail::Op::kError, c, &format, args...);
}
// An ERROR line and record, and an ALERT record to "alertlog" with the same message.
template <class... A>
library::errors::Logged Alertf(Ctx c, std::string_view format, const A&... args) {
  return detail::Emit(detail::Op::kAlert, c, &format, args...);
}
// An ERROR line of the values. The only value an ErrMsg: its text, and that value is given
// back; the only value another error: its text and where it was made; else the values
// print-style, and a new user-facing error of that text.
template <class... A>
library::errors::Logged Error(Ctx c, const A&... args) {
  return detail::Emit(detail::Op::kErrorValues, c, nullptr, args...);
}

// The security line and record "SECURITY - <action> index:<index type> for orgID:<the
// context's organisation> modelOrgID:<the entry's organisation> where <detail>", the detail
// being the reference itself, or, with arguments, the reference used as a format for them.
// Gives back a user-facing error of that text (none in the collector service type).
template <class... A>
library::errors::Logged ESSecurity(Ctx c, std::string_view action, std::string_view index_type,
                                   std::string_view model_org_id, std::string_view reference,
                                   const A&... args) {
  return detail::WithData(
      [&](const LogDataMap* data, const auto&... rest) {
        std::string text(reference);
        if constexpr (sizeof...(rest) > 0) {
          text = library::format::Sprintf(detail::StripTrailingLn(reference), rest...);
        }
        return detail::Security(c, action, index_type, model_org_id, reference, sizeof...(rest) > 0,
                                text, collector::log::detail::LastErrMsg(rest...), data);
      },
      args...);
}

// The audit hook of store writes and deletes: does nothing in this system.
template <class... A>
void Auditf(Ctx, std::string_view, std::string_view, int64_t, std::string_view, const A&...) {}

}  // namespace internal::tolmlog
