#include "internal/tolmapi/tolmapi.h"

#include <algorithm>

#include "internal/addrinit/addrinit.h"
#include "library/generator/generator.h"

namespace internal::tolmapi {
namespace {

template <class T>
T Get(const Context& ctx, std::string_view key) {
  if (auto p = ctx.ValueAs<T>(key)) return *p;
  return T{};
}

Context Put(const Context& ctx, std::string_view key, std::any v) {
  return ctx.With(std::string(key), std::move(v));
}

template <class T>
CellRef<T> CellOf(const Context& ctx, std::string_view key) {
  if (auto p = ctx.ValueAs<CellRef<T>>(key)) return *p;
  return nullptr;
}

void FillText(const std::any& v, std::string& out) {
  if (auto s = std::any_cast<std::string>(&v)) out = *s;
}

}  // namespace

Context NewCtx(const std::string& username) {
  std::string service_id = addrinit::ServiceID();
  Context ctx = WithServiceID(Background(), service_id.empty() ? username : service_id);
  ctx = WithUsername(ctx, username);
  return NewTraceID(ctx).ctx;
}

TraceIDResult NewTraceID(const Context& ctx) {
  std::string id = library::generator::CreateID();
  return {Put(ctx, kTraceID, id), id};
}

Context WithTraceID(const Context& ctx, const std::string& id) {
  if (id.empty()) return NewTraceID(ctx).ctx;
  return Put(ctx, kTraceID, id);
}

std::string GetTraceID(const Context& ctx) { return Get<std::string>(ctx, kTraceID); }

Context WithServiceID(const Context& ctx, const std::string& id) {
  return Put(ctx, kServiceID, id);
}
Context WithUsername(const Context& ctx, const std::string& name) {
  return Put(ctx, kUsername, name);
}

std::string GetUsername(const Context& ctx) {
  if (auto u = ctx.ValueAs<std::shared_ptr<const UserIF>>(kUser); u && *u) {
    return (*u)->GetUsername();
  }
  return Get<std::string>(ctx, kUsername);
}

std::string GetUserIP(const Context& ctx) { return Get<std::string>(ctx, kUserIP); }
std::string GetOrgID(const Context& ctx) { return Get<std::string>(ctx, kOrgID); }
std::shared_ptr<const std::set<std::string>> GetOrgIDs(const Context& ctx) {
  return Get<std::shared_ptr<const std::set<std::string>>>(ctx, kOrgIDs);
}
std::string GetGlobalOrgID(const Context& ctx) { return Get<std::string>(ctx, kGlobalOrgID); }

bool CheckOrgIDs(const Context& ctx, const std::string& id) {
  if (auto ids = GetOrgIDs(ctx)) return ids->contains(id);
  return id == GetOrgID(ctx) || id == GetGlobalOrgID(ctx);
}

Context WithChangeRequestIDs(const Context& ctx, const std::vector<std::string>& ids) {
  const std::vector<std::string> stored = GetChangeRequestIDs(ctx);
  std::vector<std::string> all;
  for (const auto* list : {&stored, &ids}) {
    for (const auto& id : *list) {
      if (std::find(all.begin(), all.end(), id) == all.end()) all.push_back(id);
    }
  }
  return Put(ctx, kChangeRequestIDs, std::move(all));
}
std::vector<std::string> GetChangeRequestIDs(const Context& ctx) {
  return Get<std::vector<std::string>>(ctx, kChangeRequestIDs);
}

Context WithChangeValidationType(const Context& ctx, const std::string& v) {
  return Put(ctx, kChangeValidationType, v);
}
std::string GetChangeValidationType(const Context& ctx) {
  return Get<std::string>(ctx, kChangeValidationType);
}
Context WithValidationType(const Context& ctx, const std::string& v) {
  return ctx.With(std::string(kValidationType), v,
                  [](const std::any& a, LogFields& out) { FillText(a, out.validation_type); });
}
std::string GetValidationType(const Context& ctx) { return Get<std::string>(ctx, kValidationType); }
Context WithCommand(const Context& ctx, const std::string& v) {
  return ctx.With(std::string(kCommand), v,
                  [](const std::any& a, LogFields& out) { FillText(a, out.command); });
}
std::string GetCommand(const Context& ctx) { return Get<std::string>(ctx, kCommand); }
Context WithAutomationExecuteNum(const Context& ctx, const std::string& v) {
  return Put(ctx, kAutomationExecuteNum, v);
}
std::string GetAutomationExecuteNum(const Context& ctx) {
  return Get<std::string>(ctx, kAutomationExecuteNum);
}
Context WithTestRequestID(const Context& ctx, const std::string& v) {
  return Put(ctx, kTestRequestID, v);
}
std::string GetTestRequestID(const Context& ctx) { return Get<std::string>(ctx, kTestRequestID); }
Context WithDebugLogging(const Context& ctx, bool v) { return Put(ctx, kDebugLogging, v); }
bool GetDebugLogging(const Context& ctx) { return Get<bool>(ctx, kDebugLogging); }
Context WithDeviceLogging(const Context& ctx, bool v) { return Put(ctx, kDeviceLogging, v); }
bool GetDeviceLogging(const Context& ctx) { return Get<bool>(ctx, kDeviceLogging); }

Context WithEncryptedStrings(const Context& ctx, const std::vector<std::string>& secrets) {
  std::vector<std::string> kept;
  kept.reserve(secrets.size());
  for (const auto& s : secrets) {
    if (!s.empty()) kept.push_back(s);
  }
  return Put(ctx, kEncryptedStrings, std::move(kept));
}
std::vector<std::string> GetEncryptedStrings(const Context& ctx) {
  return Get<std::vector<std::string>>(ctx, kEncryptedStrings);
}

Context WithDataResponse(const Context& ctx, bool v) { return Put(ctx, kDataResponse, v); }
bool GetTest(const Context& ctx) { return Get<std::string>(ctx, kTest) == "true"; }
bool GetUnitTest(const Context& ctx) { return GetTest(ctx); }
bool GetDebugQuery(const Context& ctx) { return Get<bool>(ctx, kDebugQuery); }
std::string GetBasicAuthUser(const Context& ctx) { return Get<std::string>(ctx, kBasicAuthUser); }
std::string GetBasicAuthIPAddr(const Context& ctx) {
  return Get<std::string>(ctx, kBasicAuthIPAddr);
}

Context InitSessionContextStates(const Context& ctx) { return WithIsEnabled(ctx, NewCell(false)); }
Context WithIsEnabled(const Context& ctx, CellRef<bool> cell) {
  return Put(ctx, kIsEnabled, std::move(cell));
}
Context UpdateIsEnabled(const Context& ctx, bool v) {
  if (auto cell = CellOf<bool>(ctx, kIsEnabled)) {
    cell->Set(v);
    return ctx;
  }
  return WithIsEnabled(ctx, NewCell(v));
}
bool GetIsEnabled(const Context& ctx) {
  auto cell = CellOf<bool>(ctx, kIsEnabled);
  return cell ? cell->Get() : false;
}

Context WithEnableMode(const Context& ctx, CellRef<std::string> cell) {
  return Put(ctx, kEnableMode, std::move(cell));
}
Context UpdateEnableMode(const Context& ctx, const std::string& v) {
  if (auto cell = CellOf<std::string>(ctx, kEnableMode)) {
    cell->Set(v);
    return ctx;
  }
  return WithEnableMode(ctx, NewCell(v));
}
std::string GetEnableMode(const Context& ctx) {
  auto cell = CellOf<std::string>(ctx, kEnableMode);
  return cell ? cell->Get() : std::string();
}

Context WithRaw(const Context& ctx, CellRef<std::string> cell) {
  return Put(ctx, kRaw, std::move(cell));
}
CellRef<std::string> GetRaw(const Context& ctx) { return CellOf<std::string>(ctx, kRaw); }

CellRef<int64_t> GetTestChangeEntryCount(const Context& ctx) {
  if (auto cell = CellOf<int64_t>(ctx, kTestChangeEntryCount)) return cell;
  return NewCell<int64_t>(0);
}

Context WithPrivCmdAttempted(const Context& ctx, CellRef<std::set<std::string>> cell) {
  return Put(ctx, kPrivCmdAttempted, std::move(cell));
}
CellRef<std::set<std::string>> GetPrivCmdAttempted(const Context& ctx) {
  if (auto cell = CellOf<std::set<std::string>>(ctx, kPrivCmdAttempted)) return cell;
  return NewCell<std::set<std::string>>();
}

std::chrono::nanoseconds AddElasticDuration(const Context& ctx, std::chrono::nanoseconds d) {
  if (auto count = CellOf<int64_t>(ctx, kElasticCrudCount)) count->Add(1);
  if (auto total = CellOf<std::chrono::nanoseconds>(ctx, kElasticDuration)) return total->Add(d);
  return d;
}

int64_t IncElasticCacheCount(const Context& ctx) {
  if (auto count = CellOf<int64_t>(ctx, kElasticCacheCount)) return count->Add(1);
  return 1;
}

Context WithConnClient(const Context& ctx, CellRef<ConnClientSlot> cell) {
  FillFields fill = [](const std::any& v, LogFields& out) {
    const auto& cell = *std::any_cast<CellRef<ConnClientSlot>>(&v);
    if (!cell) return;
    ConnClientSlot slot = cell->Get();
    if (slot.client && slot.conn_type) out.conn_type = slot.conn_type(*slot.client);
  };
  return ctx.With(std::string(kConnClient), std::move(cell), fill);
}

std::shared_ptr<ConnClient> GetConnClient(const Context& ctx) {
  auto cell = CellOf<ConnClientSlot>(ctx, kConnClient);
  return cell ? cell->Get().client : nullptr;
}

Context UpdateConnClient(const Context& ctx, std::nullptr_t) {
  if (auto cell = CellOf<ConnClientSlot>(ctx, kConnClient)) {
    cell->Set(ConnClientSlot{});
    return ctx;
  }
  return WithConnClient(ctx, NewCell(ConnClientSlot{}));
}

Context WithParserRule(const Context& ctx,
                       std::shared_ptr<internal::messagetypes::class_::ParserRuleMatch> r) {
  return Put(ctx, kParserRule, std::move(r));
}
std::shared_ptr<internal::messagetypes::class_::ParserRuleMatch> GetParserRule(const Context& ctx) {
  return Get<std::shared_ptr<internal::messagetypes::class_::ParserRuleMatch>>(ctx, kParserRule);
}

Context WithDiscoveryPlatformFunction(const Context& ctx,
                                      std::shared_ptr<internal::messagetypes::class_::Function> f) {
  return Put(ctx, kDiscoveryPlatformFunction, std::move(f));
}
std::shared_ptr<internal::messagetypes::class_::Function> GetDiscoveryPlatformFunction(
    const Context& ctx) {
  return Get<std::shared_ptr<internal::messagetypes::class_::Function>>(ctx,
                                                                        kDiscoveryPlatformFunction);
}

LogFields GetLogFields(const Context& ctx) {
  LogFields out;
  out.trace_id = GetTraceID(ctx);
  for (std::string_view key : {kProtocol, kConnClient, kDeviceConfig, kJob, kAccessUsername,
                               kJobType, kValidationType, kCommand}) {
    const std::any* v = ctx.Value(key);
    if (v == nullptr) continue;
    if (FillFields fill = ctx.FillerOf(key)) fill(*v, out);
  }
  return out;
}

}  // namespace internal::tolmapi
