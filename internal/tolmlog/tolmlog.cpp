#include "internal/tolmlog/tolmlog.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "internal/addrinit/addrinit.h"
#include "internal/messagetypes/document/document.h"
#include "internal/tolmes/esinfo/esinfo.h"
#include "internal/tolmlog/fileline/fileline.h"
#include "library/chans/select.h"
#include "library/ratelimit/sometimes.h"
#include "library/stringconv/integer.h"
#include "platform/procstats/procstats.h"

namespace internal::tolmlog {
namespace {

namespace api = internal::tolmapi;
namespace esrest = internal::tolmes::esrest;
using library::errors::kLevelDebug;
using library::errors::kLevelError;
using library::errors::kLevelInfo;
using library::errors::kLevelWarn;
using namespace std::chrono_literals;

constexpr int kDefaultCapacity = 2500;
constexpr Duration kDefaultInterval = 30s;

struct State {
  std::mutex mu;  // guards the fields below, not the index dates
  std::shared_ptr<BackendLogger> logger;
  std::shared_ptr<esrest::Client> es_ops_client;
  std::string service_name;
  std::string service_addr;
  std::map<std::string, bool> debug_org_ids;
  std::shared_ptr<Batcher> batcher;
  bool shut_down = false;
  library::clock::Clock* batcher_clock = nullptr;

  std::shared_mutex log_mutex;  // logMutex: over log_index_date and the index checks
  std::map<std::string, std::string> log_index_date;

  library::ratelimit::Sometimes err_limiter{5min};  // ErrLimiter
};

State& S() {
  static State* s = new State();  // lives to the end of the process
  return *s;
}

std::shared_ptr<BackendLogger> Logger() {
  std::lock_guard lock(S().mu);
  return S().logger;
}

// The console log as the backend while the service has set none.
uint32_t BackendLevel(const std::shared_ptr<BackendLogger>& logger, const Context& ctx) {
  if (logger) return logger->Level();
  return collector::log::IsDebug(ctx) ? kLevelDebug : kLevelInfo;
}

collector::log::Level ConsoleLevel(uint32_t level) {
  switch (level) {
    case kLevelDebug:
      return collector::log::Level::kDebug;
    case kLevelInfo:
      return collector::log::Level::kInfo;
    case kLevelWarn:
      return collector::log::Level::kWarn;
    default:
      return collector::log::Level::kError;
  }
}

// One backend line with the named fields "files", "traceid" and "goid".
void BackendLine(uint32_t level, const Ctx& c, const std::string& message, const std::string& chain,
                 const ErrMsg& line_err) {
  auto logger = Logger();
  if (logger) {
    logger->Log(level, message,
                {{"files", chain}, {"traceid", api::GetTraceID(c.ctx)}, {"goid", GoID()}});
    return;
  }
  collector::log::GetLogger(ConsoleLevel(level))
      ->Output(c.ctx, c.where, message, line_err, nullptr);
}

// A debug line of the package itself, when the backend is at debug level.
void BackendDebug(const Context& ctx, const std::string& text,
                  std::source_location where = std::source_location::current()) {
  if (BackendLevel(Logger(), ctx) != kLevelDebug) return;
  BackendLine(kLevelDebug, Ctx(ctx, where), text, fileline::GetFileLine(where), nullptr);
}

bool IsCollectorService() { return internal::addrinit::ServiceName() == "collector"; }

std::string ChainOf(const Ctx& c, const ErrMsg& line_err) {
  std::string chain = fileline::GetFileLine(c.where);
  if (line_err) {
    std::string sites = line_err->GetWrapFiles();
    if (!sites.empty()) chain = sites + "," + chain;
  }
  return chain;
}

// The record's common fields from the context and the package state.
void Fill(BaseLogType& b, const Context& ctx, const std::string& message, const std::string& level,
          const std::string& chain, const LogDataMap* data) {
  b.Message = message;
  b.Username = api::GetUsername(ctx);
  b.OrgID = api::GetOrgID(ctx);
  b.TraceID = api::GetTraceID(ctx);
  b.UserIP = api::GetUserIP(ctx);
  {
    std::lock_guard lock(S().mu);
    b.ServiceName = S().service_name;
    b.ServiceAddr = S().service_addr;
  }
  b.Level = level;
  b.Files = chain;
  if (data != nullptr) {
    b.Data = data->MapTexts([&](const std::string& s) { return collector::log::Mask(ctx, s); });
  }
}

// "scheme://user:password@host/..." without "user:password@", for every address in the text.
std::string WithoutCredentials(std::string text) {
  for (size_t at = text.find("://"); at != std::string::npos; at = text.find("://", at + 3)) {
    const size_t host = at + 3;
    const size_t end = text.find_first_of("/?#,; ", host);
    const size_t cred = text.rfind('@', end == std::string::npos ? std::string::npos : end - 1);
    if (cred != std::string::npos && cred >= host) text.erase(host, cred + 1 - host);
  }
  return text;
}

// A decimal integer of at most 32 bits.
bool ParseInt32(const char* text, int& out) {
  if (text == nullptr) return false;
  auto [v, err] = library::stringconv::ParseInt<int>(text);
  if (err) return false;
  out = v;
  return true;
}

// The ISO 8601 week of the year of a time in UTC, "01" to "53" (strftime's "%V").
std::string IsoWeek(const Time& utc) {
  // A year has 53 weeks when it begins on a Thursday, or on a Wednesday in a leap year.
  const auto weeks = [](int y) {
    const auto p = [](int y) { return (y + y / 4 - y / 100 + y / 400) % 7; };
    return p(y) == 4 || p(y - 1) == 3 ? 53 : 52;
  };
  const int weekday = (utc.Weekday() + 6) % 7 + 1;  // Monday 1 .. Sunday 7
  int week = (utc.YearDay() - weekday + 10) / 7;
  if (week < 1) {
    week = weeks(utc.Year() - 1);
  } else if (week > weeks(utc.Year())) {
    week = 1;
  }
  return library::format::Sprintf("%02d", week);
}

std::string LifecyclePolicy(const std::string& index_type) {
  if (index_type == "alertlog" || index_type == "querylog" || index_type == "securitylog" ||
      index_type == "migrationlog") {
    return "longtermlog_policy";
  }
  if (index_type == "connectionlog") return "shorttermlog_policy";
  return "defaultlog_policy";
}

}  // namespace

// ---- records ----

void BaseLog::Init(Time t) {
  BaseLogType& b = Base();
  b.TimeNano = t.IsZero() ? library::clock::Default().Now().UTC() : t;
  b.GoID = GoID();
}

std::string ServiceLog::Document() const { return messagetypes::document::ToDocument(*this); }
std::string AlertLog::Document() const { return messagetypes::document::ToDocument(*this); }
std::string SecurityLog::Document() const { return messagetypes::document::ToDocument(*this); }

// ---- package state ----

void SetLogger(std::shared_ptr<BackendLogger> logger) {
  std::lock_guard lock(S().mu);
  S().logger = std::move(logger);
}

void SetESOpsClient(std::shared_ptr<esrest::Client> client) {
  std::lock_guard lock(S().mu);
  S().es_ops_client = std::move(client);
}

std::shared_ptr<esrest::Client> ESOpsClient() {
  std::lock_guard lock(S().mu);
  return S().es_ops_client;
}

void SetServiceName(std::string name) {
  std::lock_guard lock(S().mu);
  S().service_name = std::move(name);
}

void SetServiceAddr(std::string addr) {
  std::lock_guard lock(S().mu);
  S().service_addr = std::move(addr);
}

void SetDebugOrgIDs(std::map<std::string, bool> ids) {
  std::lock_guard lock(S().mu);
  S().debug_org_ids = std::move(ids);
}

void Shutdown() {
  std::shared_ptr<Batcher> b;
  {
    std::lock_guard lock(S().mu);
    S().shut_down = true;
    b = std::move(S().batcher);
  }
  if (b) b->Stop();  // outside the lock: the last sends read the package state
}

void ResetForTest() {
  Shutdown();
  {
    std::lock_guard lock(S().mu);
    S().logger = nullptr;
    S().es_ops_client = nullptr;
    S().service_name.clear();
    S().service_addr.clear();
    S().debug_org_ids.clear();
    S().shut_down = false;
    S().batcher_clock = nullptr;
  }
  {
    std::unique_lock lock(S().log_mutex);
    S().log_index_date.clear();
  }
  S().err_limiter.Reset();
}

void SetBatcherClockForTest(library::clock::Clock* clk) {
  std::lock_guard lock(S().mu);
  S().batcher_clock = clk;
}

// ---- queries ----

bool IsDebug(const Context& ctx) {
  std::lock_guard lock(S().mu);
  if (S().debug_org_ids.empty()) return true;
  const std::string org = api::GetOrgID(ctx);
  if (org.empty()) return true;
  auto it = S().debug_org_ids.find(org);
  return it != S().debug_org_ids.end() && it->second;
}

std::string GoID() { return std::to_string(platform::procstats::ThreadID()); }

// ---- levelled calls ----

namespace detail {

bool DebugWanted(const Context& ctx) {
  return BackendLevel(Logger(), ctx) == kLevelDebug && IsDebug(ctx);
}

ErrMsg Write(Op op, const Ctx& c, const std::string_view* format,
             std::span<const library::format::Arg> args, const ErrMsg& line_err,
             const LogDataMap* data, const PlainErr& single_err) {
  std::string_view trimmed;
  if (format != nullptr) trimmed = StripTrailingLn(*format);
  const std::string_view* fmt = format != nullptr ? &trimmed : nullptr;

  uint32_t level = kLevelError;
  if (op == Op::kDebug) level = kLevelDebug;
  if (op == Op::kInfo) level = kLevelInfo;
  if (op == Op::kWarn) level = kLevelWarn;

  if (IsCollectorService()) {
    if (op == Op::kDebug && !collector::log::IsDebug(c.ctx)) return nullptr;
    ErrMsg result =
        collector::log::detail::Write(ConsoleLevel(level), c, fmt, args, line_err, nullptr);
    return level <= kLevelWarn ? result : nullptr;
  }

  const std::string chain = ChainOf(c, line_err);
  std::string message;
  ErrMsg same;  // Error with one ErrMsg gives back that value
  if (op == Op::kErrorValues && single_err) {
    if ((same = library::errors::AsErrMsg(single_err))) {
      message = same->Error();
    } else {
      message = single_err->Error();
      const std::string where = library::errors::Where(single_err);
      if (!where.empty()) message += "\n" + where;
    }
  } else {
    message =
        fmt != nullptr ? library::format::Vsprintf(*fmt, args) : library::format::Vsprint(args);
  }
  const std::string masked = collector::log::Mask(c.ctx, message);

  BackendLine(level, c, masked, chain, line_err);

  static constexpr const char* kLevelNames[] = {"", "", "ERROR", "WARN", "INFO", "DEBUG"};
  auto rec = std::make_shared<ServiceLog>();
  Fill(rec->Base_, c.ctx, masked, kLevelNames[level], chain, data);
  std::shared_ptr<AlertLog> alert;
  if (op == Op::kAlert) {
    alert = std::make_shared<AlertLog>();
    alert->Base_ = rec->Base_;
    alert->Base_.Level = "ALERT";
  }
  (void)SubmitLog(c.ctx, "servicelog", rec);
  if (alert) (void)SubmitLog(c.ctx, "alertlog", alert);

  switch (op) {
    case Op::kDebug:
    case Op::kInfo:
      return nullptr;
    case Op::kWarn:
      return library::errors::UIWarn(masked, c.where);
    case Op::kErrorValues:
      if (same) return same;
      [[fallthrough]];
    default:
      return library::errors::UIError(masked, c.where);
  }
}

ErrMsg Security(const Ctx& c, std::string_view action, std::string_view index_type,
                std::string_view model_org_id, std::string_view reference, bool has_args,
                const std::string& detail, const ErrMsg& line_err, const LogDataMap* data) {
  const std::string text =
      library::format::Sprintf("SECURITY - %v index:%v for orgID:%v modelOrgID:%v where %v", action,
                               index_type, api::GetOrgID(c.ctx), model_org_id, detail);
  if (IsCollectorService()) {
    (void)collector::log::Error(c, text);
    return nullptr;
  }
  const std::string chain = ChainOf(c, line_err);
  const std::string masked = collector::log::Mask(c.ctx, text);
  BackendLine(kLevelError, c, masked, chain, line_err);
  auto rec = std::make_shared<SecurityLog>();
  Fill(rec->Base_, c.ctx, masked, "ERROR", chain, data);
  rec->BadOrgID = std::string(model_org_id);
  rec->Object = std::string(index_type);
  if (!has_args) rec->ObjectID = collector::log::Mask(c.ctx, reference);
  rec->Action = std::string(action);
  (void)SubmitLog(c.ctx, "servicelog", rec);
  return library::errors::UIError(masked, c.where);
}

}  // namespace detail

// ---- shipping ----

Batcher::Batcher(std::string name, int capacity, Duration interval,
                 std::shared_ptr<esrest::Client> client, library::clock::Clock* clk,
                 library::runtime::Runtime& rt)
    : name_(std::move(name)),
      maxCapacity_(capacity >= 1 ? capacity : kDefaultCapacity),
      timeout_(interval >= 1s ? interval : kDefaultInterval),
      input_(static_cast<size_t>(maxCapacity_)),
      esLogClient_(std::move(client)),
      clock_(clk != nullptr ? *clk : library::clock::Real()),
      sends_(4, 16) {
  task_ = rt.Start("log batcher " + name_, [this](std::stop_token st) { run(st); });
}

Batcher::~Batcher() { Stop(); }

bool Batcher::Push(logItemType item) {
  return input_.Send(std::move(item)) == library::chans::Status::kOk;
}

void Batcher::Stop() {
  input_.Close();
  task_.Join();
  sends_.Close();
}

void Batcher::run(std::stop_token st) {
  std::vector<logItemType> batch;
  auto deadline = clock_.Steady() + timeout_;
  auto send = [&] {
    if (!batch.empty()) Send(std::exchange(batch, {}));
    deadline = clock_.Steady() + timeout_;
  };
  bool closed = false;
  while (!closed) {
    const int fired = library::chans::Select()
                          .Recv(input_,
                                [&](std::optional<logItemType> item) {
                                  if (!item) {
                                    closed = true;
                                    return;
                                  }
                                  batch.push_back(std::move(*item));
                                })
                          .After(clock_, deadline - clock_.Steady())
                          .OnStop(st)
                          .Wait();
    if (fired == 0 && !closed) {
      if (batch.size() >= static_cast<size_t>(maxCapacity_)) send();
    } else {
      if (fired == 2) closed = true;
      send();
    }
  }
  // Closed, or stopped: later pushes fail, and what the queue still holds goes with the last
  // batch.
  input_.Close();
  while (auto item = input_.TryReceive()) batch.push_back(std::move(*item));
  send();
}

void Batcher::Send(std::vector<logItemType> batch) {
  auto shared = std::make_shared<std::vector<logItemType>>(std::move(batch));
  auto client = esLogClient_;
  auto task = [client, shared] { SubmitBatch(client, *shared); };
  if (sends_.Submit(task) != library::chans::Status::kOk) task();
}

std::unique_ptr<Batcher> NewBatcher(const std::string& name, int capacity, Duration interval,
                                    std::shared_ptr<esrest::Client> client,
                                    library::clock::Clock* clk) {
  return std::make_unique<Batcher>(name, capacity, interval, std::move(client), clk);
}

std::unique_ptr<Batcher> initLogBatcher(const std::string& name,
                                        std::shared_ptr<esrest::Client> client,
                                        library::clock::Clock* clk) {
  if (const char* off = std::getenv("LOG_BATCH_DISABLED");
      off != nullptr && *off != '\0' && std::string_view(off) != "false") {
    return nullptr;
  }
  int capacity = kDefaultCapacity;
  if (const char* v = std::getenv("LOG_BATCH_MAX_CAPACITY"); v != nullptr) {
    int n = 0;
    if (ParseInt32(v, n) && n >= 1) {
      capacity = n;
    } else {
      collector::log::PrintPlain(std::string("Invalid LOG_BATCH_MAX_CAPACITY value:  ") + v);
    }
  }
  Duration interval = kDefaultInterval;
  if (const char* v = std::getenv("LOG_BATCH_INTERVAL"); v != nullptr) {
    int n = 0;
    if (ParseInt32(v, n) && n >= 1) {
      interval = std::chrono::seconds(n);
    } else {
      collector::log::PrintPlain(std::string("Invalid LOG_BATCH_INTERVAL value:  ") + v);
    }
  }
  return NewBatcher(name, capacity, interval, std::move(client), clk);
}

void SubmitBatch(std::shared_ptr<esrest::Client> client, const std::vector<logItemType>& batch) {
  if (!ESOpsClient()) {
    S().err_limiter.Do(
        [] { collector::log::PrintPlain("SubmitBatch esOpsClient not initialized\n"); });
    return;
  }
  if (!client) client = ESOpsClient();
  if (batch.empty()) return;
  std::string body;
  size_t actions = 0;
  for (const auto& item : batch) {
    if (item.docType.empty()) {
      collector::log::PrintPlain(library::format::Sprintf(
          "SubmitBatch item docType missing - indexType:%v\n", item.docType));
      continue;
    }
    auto [name, err] = EnsureLogIndex(item.ctx, item.docType);
    if (err) {
      collector::log::PrintPlain(library::format::Sprintf(
          "SubmitBatch error ensuring log index - indexName:%v err:%v\n", name, err));
      continue;
    }
    nlohmann::json action = {{"index", {{"_index", name}}}};
    body += action.dump();
    body.push_back('\n');
    body += item.log->Document();
    body.push_back('\n');
    ++actions;
  }
  if (actions == 0) return;
  auto [resp, err] = client->Bulk(body);
  if (!err && resp && resp->Errors) {
    // The request went through but items were refused: that is a failure too.
    size_t failed = 0;
    std::string first;
    for (const auto& it : resp->Items) {
      if (!it.Error) continue;
      if (failed++ == 0) first = it.Error->Type + ": " + it.Error->Reason;
    }
    err = library::errors::New(
        library::format::Sprintf("%v of %v items refused, first: %v", failed, actions, first));
  }
  if (err) {
    collector::log::PrintPlain(library::format::Sprintf("SubmitBatch failed - err:%v\n", err));
  }
}

PlainErr SubmitLog(const Context& ctx, const std::string& index_type,
                   std::shared_ptr<BaseLog> record) {
  record->Init(library::clock::Default().Now().UTC());
  std::shared_ptr<Batcher> batcher;
  {
    std::lock_guard lock(S().mu);
    if (S().shut_down) return library::errors::New("log shipping has stopped");
    if (!S().batcher) {
      S().batcher = initLogBatcher("general", S().es_ops_client, S().batcher_clock);
    }
    batcher = S().batcher;
  }
  if (batcher) {  // a Push after Shutdown closed the queue fails
    if (!batcher->Push(logItemType{ctx, "", index_type, std::move(record)})) {
      return library::errors::New("log shipping has stopped");
    }
    return nullptr;
  }
  auto client = ESOpsClient();
  auto [name, err] = EnsureLogIndex(ctx, index_type);
  if (err) return err;
  if (!client) client = ESOpsClient();
  auto [resp, ierr] = client->Index(name, "", record->Document());
  return ierr;
}

// ---- log indexes ----

IndexNameDate GetLogIndexNameDate(const std::string& index_type) {
  const Time now = library::clock::Default().Now();
  std::string period;
  if (index_type == "alertlog" || index_type == "querylog" || index_type == "metriclog" ||
      index_type == "servicelog" || index_type == "securitylog" || index_type == "collectorlog") {
    period = now.UTC().Format("2006.01");
  } else if (index_type == "migrationlog") {
    period = now.UTC().Format("2006");
  } else if (index_type == "connectionlog") {
    period = IsoWeek(now.UTC());
    if (period == "53") period = "01";
  } else if (index_type == "daily-placeholder") {
    period = now.UTC().Format("2006.01.02");
  } else {
    return {"", "", library::errors::Errorf("Invalid log indexType:%v", index_type)};
  }
  return {index_type + "-" + period, period, nullptr};
}

std::string GetLogIndexSettings(const std::string& index_type) {
  nlohmann::ordered_json body = {
      {"settings",
       {{"number_of_shards", 1},
        {"number_of_replicas", tolmes::esinfo::Replicas()},
        {"refresh_interval", "10s"},
        {"translog.durability", "async"},
        {"translog.sync_interval", "10s"},
        {"index.lifecycle.name", LifecyclePolicy(index_type)}}},
      {"mappings",
       {{"properties", {{"TimeNano", {{"type", "date_nanos"}}}}},
        {"dynamic_templates",
         nlohmann::ordered_json::array(
             {{{"strings",
                {{"match_mapping_type", "string"}, {"mapping", {{"type", "wildcard"}}}}}}})}}}};
  return body.dump();
}

namespace {

IndexName ensureLogIndex(const Context& ctx, const std::string& index_type, std::string body) {
  auto client = ESOpsClient();
  if (!client) {
    const char* uri = std::getenv("ES_OPS_URI");
    return {"", library::errors::Errorf("Connection to ES not initialized - ES_OPS_URI env:%v",
                                        WithoutCredentials(uri != nullptr ? uri : ""))};
  }
  auto [name, period, err] = GetLogIndexNameDate(index_type);
  if (err) return {name, err};
  if (body.empty()) body = GetLogIndexSettings(index_type);
  {
    std::shared_lock lock(S().log_mutex);
    auto it = S().log_index_date.find(index_type);
    if (it != S().log_index_date.end() && it->second == period) return {name, nullptr};
  }
  BackendDebug(ctx, library::format::Sprintf("ensureLogIndex date change for %v", index_type));
  std::unique_lock lock(S().log_mutex);
  auto [exists, xerr] = client->IndexExists(name);
  if (xerr) return {name, library::errors::Error(xerr)};
  if (!exists) {
    BackendDebug(ctx, library::format::Sprintf("ensureLogIndex creating %v", name));
    auto [created, cerr] = client->CreateIndex(name, body);
    if (cerr) return {name, library::errors::Error(cerr)};
    if (!created.Acknowledged) {
      return {name, library::errors::UIError("ensureLogIndex create index FAILED")};
    }
  }
  S().log_index_date[index_type] = period;
  return {name, nullptr};
}

}  // namespace

IndexName EnsureLogIndex(const Context& ctx, const std::string& index_type) {
  return ensureLogIndex(ctx, index_type, GetLogIndexSettings(index_type));
}

}  // namespace internal::tolmlog
