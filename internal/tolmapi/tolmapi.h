// The keys of the request context and their accessors.
//
// Each key holds values of one type and is written only through its setter (With...) and read
// through its getter (Get...), which never fails: a missing key, or a value of another type,
// gives the key's default.
//
// Records of other packages (devices, credentials, jobs, connection clients, tags, ...) are
// stored by reference through templates, so this package needs only their declarations. The
// getters whose default is a new record take the record type as a defaulted template
// parameter: the caller, which uses the record, has its definition.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/tolmapi/context.h"
#include "internal/tolmes/service/service.h"
#include "library/clock/clock.h"
#include "library/format/format.h"

// The records the context carries, declared where the data model defines them.
namespace internal::messagetypes::device {
struct DeviceConfig;
}  // namespace internal::messagetypes::device
namespace internal::messagetypes::access {
struct AccessConfig;
}  // namespace internal::messagetypes::access
namespace internal::messagetypes::loggingservice {
struct DeviceStatusDetail;
}  // namespace internal::messagetypes::loggingservice
namespace internal::messagetypes::class_ {
struct Collection;
struct ParserRuleMatch;
struct Function;
}  // namespace internal::messagetypes::class_
namespace collector::executor::executorjob {
struct JobConfigData;
}  // namespace collector::executor::executorjob

namespace collector::client::connclient {
class ConnClient;
}  // namespace collector::client::connclient

namespace internal::tolmapi {

using ConnClient = collector::client::connclient::ConnClient;

// The keys.
inline constexpr std::string_view kTraceID = "traceid";
inline constexpr std::string_view kServiceID = "serviceid";
inline constexpr std::string_view kUsername = "username";
inline constexpr std::string_view kUser = "user";
inline constexpr std::string_view kUserIP = "userip";
inline constexpr std::string_view kOrgID = "orgid";
inline constexpr std::string_view kOrgIDs = "orgids";
inline constexpr std::string_view kGlobalOrgID = "globalorgid";
inline constexpr std::string_view kRequestStartTime = "requeststarttime";
inline constexpr std::string_view kDeviceConfig = "deviceconfig";
inline constexpr std::string_view kAccessUsername = "accessusername";
inline constexpr std::string_view kConnClient = "connclient";
inline constexpr std::string_view kIsEnabled = "isenabled";
inline constexpr std::string_view kEnableMode = "enablemode";
inline constexpr std::string_view kRaw = "raw";
inline constexpr std::string_view kTestChangeEntryCount = "testchangeentrycount";
inline constexpr std::string_view kChangeRequestIDs = "changerequestids";
inline constexpr std::string_view kChangeValidationType = "changevalidationtype";
inline constexpr std::string_view kValidationType = "validationtype";
inline constexpr std::string_view kTags = "tags";
inline constexpr std::string_view kJob = "job";
inline constexpr std::string_view kJobType = "jobtype";
inline constexpr std::string_view kParserRule = "parserrule";
inline constexpr std::string_view kCommand = "command";
inline constexpr std::string_view kCommandFunction = "commandfunction";
inline constexpr std::string_view kDiscoveryPlatformFunction = "discoveryplatformfunction";
inline constexpr std::string_view kPrivCmdAttempted = "privcmdattempted";
inline constexpr std::string_view kProtocol = "protocol";
inline constexpr std::string_view kAutomationExecuteNum = "automationexecutenum";
inline constexpr std::string_view kDebugLogging = "debuglogging";
inline constexpr std::string_view kDeviceLogging = "devicelogging";
inline constexpr std::string_view kDeviceStatusDetail = "devicestatusdetail";
inline constexpr std::string_view kTestRequestID = "testrequestid";
inline constexpr std::string_view kTest = "test";
inline constexpr std::string_view kEncryptedStrings = "encryptedstrings";
inline constexpr std::string_view kDataResponse = "dataresponse";
inline constexpr std::string_view kDebugQuery = "debugquery";
inline constexpr std::string_view kBasicAuthUser = "basicauthuser";
inline constexpr std::string_view kBasicAuthPass = "basicauthpass";
inline constexpr std::string_view kBasicAuthIPAddr = "basicauthipaddr";
inline constexpr std::string_view kElasticDuration = "elasticduration";
inline constexpr std::string_view kElasticCrudCount = "elasticcrudcount";
inline constexpr std::string_view kElasticCacheCount = "elasticcachecount";

// The text that replaces each secret in log lines.
inline constexpr std::string_view kMaskText = "********";

namespace detail {
// A text value as text; any other value in its "%v" form.
template <class T>
std::string ToText(const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(v));
  } else {
    return library::format::ToString(v);
  }
}

// "The current time" in the caller's time type: the process clock's time, a std::chrono time
// point, or another type with FromUnix(seconds, nanoseconds).
template <class T>
T TimeNow() {
  auto now = std::chrono::system_clock::now();
  if constexpr (std::is_same_v<T, library::clock::Time>) {
    return library::clock::Default().Now();
  } else if constexpr (requires { T::FromUnix(int64_t{}, int64_t{}); }) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    T t = T::FromUnix(ns / 1000000000, ns % 1000000000);
    if constexpr (requires { t.Local(); }) {
      return t.Local();
    } else {
      return t;
    }
  } else {
    return std::chrono::time_point_cast<typename T::duration>(now);
  }
}

}  // namespace detail

// The slot of a "connclient" cell: the client, and how to read its connection type.
struct ConnClientSlot {
  std::shared_ptr<ConnClient> client;
  std::string (*conn_type)(const ConnClient&) = nullptr;
};

// A user record of the search store; read by GetUsername when stored under "user".
class UserIF {
 public:
  virtual ~UserIF() = default;
  virtual std::string GetUsername() const = 0;
};

// ---- trace id, identity and organisation ----

// A new context on the background context with "serviceid" (the service identity's id, else
// the user name), "username" and a new trace id.
Context NewCtx(const std::string& username);

struct TraceIDResult {
  Context ctx;
  std::string id;
};
// The context with a new trace id, and that id.
TraceIDResult NewTraceID(const Context& ctx);
// The context with the given trace id, or with a new one when id is empty.
Context WithTraceID(const Context& ctx, const std::string& id);
std::string GetTraceID(const Context& ctx);

Context WithServiceID(const Context& ctx, const std::string& id);
Context WithUsername(const Context& ctx, const std::string& name);
// The "user" record's name when one is stored; else the "username" text.
std::string GetUsername(const Context& ctx);
std::string GetUserIP(const Context& ctx);
std::string GetOrgID(const Context& ctx);
// The "orgids" set, or null.
std::shared_ptr<const std::set<std::string>> GetOrgIDs(const Context& ctx);
std::string GetGlobalOrgID(const Context& ctx);
// With an "orgids" set: whether id is in it. Otherwise whether id is the "orgid" or the
// "globalorgid" text.
bool CheckOrgIDs(const Context& ctx, const std::string& id);

// ---- texts and flags ----

Context WithChangeRequestIDs(const Context& ctx, const std::vector<std::string>& ids);
std::vector<std::string> GetChangeRequestIDs(const Context& ctx);
Context WithChangeValidationType(const Context& ctx, const std::string& v);
std::string GetChangeValidationType(const Context& ctx);
Context WithValidationType(const Context& ctx, const std::string& v);
std::string GetValidationType(const Context& ctx);
Context WithCommand(const Context& ctx, const std::string& v);
std::string GetCommand(const Context& ctx);
Context WithAutomationExecuteNum(const Context& ctx, const std::string& v);
std::string GetAutomationExecuteNum(const Context& ctx);
Context WithTestRequestID(const Context& ctx, const std::string& v);
std::string GetTestRequestID(const Context& ctx);
Context WithDebugLogging(const Context& ctx, bool v);
bool GetDebugLogging(const Context& ctx);
Context WithDeviceLogging(const Context& ctx, bool v);
bool GetDeviceLogging(const Context& ctx);
// The secrets that log lines replace by kMaskText. Empty texts are left out.
Context WithEncryptedStrings(const Context& ctx, const std::vector<std::string>& secrets);
std::vector<std::string> GetEncryptedStrings(const Context& ctx);
Context WithDataResponse(const Context& ctx, bool v);
// True when the "test" text is "true".
bool GetTest(const Context& ctx);
bool GetUnitTest(const Context& ctx);
bool GetDebugQuery(const Context& ctx);
std::string GetBasicAuthUser(const Context& ctx);
std::string GetBasicAuthIPAddr(const Context& ctx);
// The "basicauthpass" value (an encrypted text type), default-made when missing.
template <class T>
T GetBasicAuthPass(const Context& ctx) {
  if (auto p = ctx.ValueAs<T>(kBasicAuthPass)) return *p;
  return T{};
}

// ---- cells ----

// The context with a new "isenabled" cell holding false.
Context InitSessionContextStates(const Context& ctx);
Context WithIsEnabled(const Context& ctx, CellRef<bool> cell);
// Writes into the cell; without one, returns a new context holding a new cell.
Context UpdateIsEnabled(const Context& ctx, bool v);
bool GetIsEnabled(const Context& ctx);

Context WithEnableMode(const Context& ctx, CellRef<std::string> cell);
Context UpdateEnableMode(const Context& ctx, const std::string& v);
std::string GetEnableMode(const Context& ctx);

// The raw-output cell that connection clients append to; null when there is none.
Context WithRaw(const Context& ctx, CellRef<std::string> cell);
CellRef<std::string> GetRaw(const Context& ctx);

// The stored counter cell, or a new one holding 0 that no context holds.
CellRef<int64_t> GetTestChangeEntryCount(const Context& ctx);

// The set of privilege commands already tried, changed in place; a new empty one (not
// stored) when missing.
Context WithPrivCmdAttempted(const Context& ctx, CellRef<std::set<std::string>> cell);
CellRef<std::set<std::string>> GetPrivCmdAttempted(const Context& ctx);

// Adds d to the "elasticduration" cell and 1 to the "elasticcrudcount" cell; returns the new
// total (d itself without the cell).
std::chrono::nanoseconds AddElasticDuration(const Context& ctx, std::chrono::nanoseconds d);
// Adds 1 to the "elasticcachecount" cell and returns it (1 without the cell).
int64_t IncElasticCacheCount(const Context& ctx);

// The connection-client cell.
Context WithConnClient(const Context& ctx, CellRef<ConnClientSlot> cell);
// The client in the cell; null when there is no cell or it is empty.
std::shared_ptr<ConnClient> GetConnClient(const Context& ctx);
// Clears the client in the cell (making a cell, and a new context, when there is none).
Context UpdateConnClient(const Context& ctx, std::nullptr_t);
// Writes the client into the cell; without a cell, returns a new context holding a new one.
template <class C>
Context UpdateConnClient(const Context& ctx, std::shared_ptr<C> client);

// ---- records of other packages ----

// The request's start time; the current time when missing. T is the caller's time type.
template <class T>
Context WithRequestStartTime(const Context& ctx, const T& t) {
  return ctx.With(std::string(kRequestStartTime), t);
}
template <class T = library::clock::Time>
T GetRequestStartTime(const Context& ctx) {
  if (auto p = ctx.ValueAs<T>(kRequestStartTime)) return *p;
  return detail::TimeNow<T>();
}

template <class T>
Context WithDeviceConfig(const Context& ctx, std::shared_ptr<T> dev) {
  FillFields fill = [](const std::any& v, LogFields& out) {
    const auto& d = *std::any_cast<std::shared_ptr<T>>(&v);
    if (!d) return;
    if constexpr (requires { d->Addr; }) out.addr = detail::ToText(d->Addr);
    if constexpr (requires { d->ContainerID; }) out.container_id = detail::ToText(d->ContainerID);
    if constexpr (requires { d->DeviceID; }) out.device_id = detail::ToText(d->DeviceID);
    if constexpr (requires { d->MergeID; }) out.merge_id = detail::ToText(d->MergeID);
  };
  return ctx.With(std::string(kDeviceConfig), std::move(dev), fill);
}
// The stored device (shared, writable), else a new empty one.
template <class T = internal::messagetypes::device::DeviceConfig>
std::shared_ptr<T> GetDeviceConfig(const Context& ctx) {
  if (auto p = ctx.ValueAs<std::shared_ptr<T>>(kDeviceConfig); p && *p) return *p;
  return std::make_shared<T>();
}

template <class T>
Context WithAccess(const Context& ctx, std::shared_ptr<T> access) {
  FillFields fill = [](const std::any& v, LogFields& out) {
    const auto& a = *std::any_cast<std::shared_ptr<T>>(&v);
    if (!a) return;
    if constexpr (requires { a->GetAccessName(); }) {
      out.access_name = detail::ToText(a->GetAccessName());
    } else if constexpr (requires { a->Name; }) {
      out.access_name = detail::ToText(a->Name);
    }
  };
  return ctx.With(std::string(kAccessUsername), std::move(access), fill);
}
template <class T = internal::messagetypes::access::AccessConfig>
std::shared_ptr<T> GetAccess(const Context& ctx) {
  if (auto p = ctx.ValueAs<std::shared_ptr<T>>(kAccessUsername); p && *p) return *p;
  return std::make_shared<T>();
}

namespace detail {
// The service key of a job's service.
template <class S>
std::string ServiceKeyOf(const S& s) {
  return internal::tolmes::service::CreateServiceKey(ToText(s.Name), ToText(s.Owner),
                                                     static_cast<int64_t>(s.Version));
}
}  // namespace detail

template <class J>
Context WithJob(const Context& ctx, std::shared_ptr<J> job) {
  FillFields fill = [](const std::any& v, LogFields& out) {
    const auto& j = *std::any_cast<std::shared_ptr<J>>(&v);
    if (!j) return;
    out.has_job = true;
    if constexpr (requires { j->Service; }) {
      if (j->Service) out.service_key = detail::ServiceKeyOf(*j->Service);
    }
    if constexpr (requires { j->IsDeviceJob(); }) {
      out.is_device_job = j->IsDeviceJob();
    } else if constexpr (requires { j->JobType.IsDeviceJob(); }) {
      out.is_device_job = j->JobType.IsDeviceJob();
    } else {
      out.is_device_job = true;
    }
  };
  return ctx.With(std::string(kJob), std::move(job), fill);
}
// The stored job, or null.
template <class J = collector::executor::executorjob::JobConfigData>
std::shared_ptr<J> GetJob(const Context& ctx) {
  if (auto p = ctx.ValueAs<std::shared_ptr<J>>(kJob)) return *p;
  return nullptr;
}

namespace detail {
// A value stored with its text, for the keys whose type is a text enumeration of another
// package (job type, protocol).
template <class T>
Context WithTextValue(const Context& ctx, std::string_view key, const T& v) {
  FillFields fill = nullptr;
  if (key == kJobType) {
    fill = [](const std::any& a, LogFields& out) { out.job_type = ToText(*std::any_cast<T>(&a)); };
  } else {
    fill = [](const std::any& a, LogFields& out) { out.protocol = ToText(*std::any_cast<T>(&a)); };
  }
  return ctx.With(std::string(key), v, fill);
}
// The stored value when it is a T; with T = std::string, the text of whatever is stored.
template <class T>
T GetTextValue(const Context& ctx, std::string_view key) {
  if (auto p = ctx.ValueAs<T>(key)) return *p;
  if constexpr (std::is_same_v<T, std::string>) {
    if (FillFields fill = ctx.FillerOf(key)) {
      LogFields f;
      fill(*ctx.Value(key), f);
      return key == kJobType ? f.job_type : f.protocol;
    }
  }
  return T{};
}
}  // namespace detail

template <class T>
Context WithJobType(const Context& ctx, const T& v) {
  return detail::WithTextValue(ctx, kJobType, v);
}
template <class T = std::string>
T GetJobType(const Context& ctx) {
  return detail::GetTextValue<T>(ctx, kJobType);
}
template <class T>
Context WithProtocol(const Context& ctx, const T& v) {
  return detail::WithTextValue(ctx, kProtocol, v);
}
template <class T = std::string>
T GetProtocol(const Context& ctx) {
  return detail::GetTextValue<T>(ctx, kProtocol);
}

template <class T>
Context WithTags(const Context& ctx, const T& tags) {
  return ctx.With(std::string(kTags), tags);
}
template <class T>
T GetTags(const Context& ctx) {
  if (auto p = ctx.ValueAs<T>(kTags)) return *p;
  return T{};
}

Context WithParserRule(const Context& ctx,
                       std::shared_ptr<internal::messagetypes::class_::ParserRuleMatch> r);
std::shared_ptr<internal::messagetypes::class_::ParserRuleMatch> GetParserRule(const Context& ctx);

// A copy of the collection recipe.
template <class T>
Context WithCommandFunction(const Context& ctx, const T& c) {
  return ctx.With(std::string(kCommandFunction), c);
}
template <class T = internal::messagetypes::class_::Collection>
T GetCommandFunction(const Context& ctx) {
  if (auto p = ctx.ValueAs<T>(kCommandFunction)) return *p;
  return T{};
}

Context WithDiscoveryPlatformFunction(const Context& ctx,
                                      std::shared_ptr<internal::messagetypes::class_::Function> f);
std::shared_ptr<internal::messagetypes::class_::Function> GetDiscoveryPlatformFunction(
    const Context& ctx);

template <class D>
Context WithDeviceStatusDetail(const Context& ctx, std::shared_ptr<D> d) {
  return ctx.With(std::string(kDeviceStatusDetail), std::move(d));
}
// The stored step log, or a new one (not stored): validation time now, the device key of the
// context's device, the context's test request id.
template <class D = internal::messagetypes::loggingservice::DeviceStatusDetail,
          class Dev = internal::messagetypes::device::DeviceConfig>
std::shared_ptr<D> GetDeviceStatusDetail(const Context& ctx) {
  if (auto p = ctx.ValueAs<std::shared_ptr<D>>(kDeviceStatusDetail); p && *p) return *p;
  auto d = std::make_shared<D>();
  d->ValidationTime = detail::TimeNow<std::remove_cvref_t<decltype(d->ValidationTime)>>();
  auto dev = GetDeviceConfig<Dev>(ctx);
  if constexpr (requires { dev->GetDeviceKey(); }) {
    d->DeviceKey = dev->GetDeviceKey();
  } else {
    d->DeviceKey = GetDeviceKey(*dev);
  }
  d->TestRequestID = GetTestRequestID(ctx);
  return d;
}

// ---- log fields ----

// The context fields of a log line, read now (cells and shared records as they are now).
LogFields GetLogFields(const Context& ctx);

// ---- template definitions ----

template <class C>
Context UpdateConnClient(const Context& ctx, std::shared_ptr<C> client) {
  ConnClientSlot slot;
  slot.conn_type = [](const ConnClient& c) -> std::string {
    const auto& cc = static_cast<const std::conditional_t<sizeof(C) != 0, ConnClient, void>&>(c);
    return detail::ToText(cc.GetConnType());
  };
  slot.client = std::move(client);
  if (auto cell = ctx.ValueAs<CellRef<ConnClientSlot>>(kConnClient); cell && *cell) {
    (*cell)->Set(std::move(slot));
    return ctx;
  }
  return WithConnClient(ctx, NewCell(std::move(slot)));
}

}  // namespace internal::tolmapi
