#include "internal/tolmlog/tolmlog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "collector/log/capture_test.h"
#include "internal/addrinit/addrinit.h"
#include "internal/tolmes/esinfo/esinfo.h"
#include "tools/fakestore/server.h"
#include "tools/testsupport/wait.h"

namespace internal::tolmlog {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace api = internal::tolmapi;
namespace esrest = internal::tolmes::esrest;

Time At(int64_t unix_sec) { return Time::FromUnix(unix_sec, 0); }

Context WithOrg(const Context& ctx, const std::string& org) {
  return ctx.With(std::string(api::kOrgID), org);
}

// Sets an environment variable for the scope.
class Env {
 public:
  Env(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~Env() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A backend logger that keeps its lines.
class Backend : public BackendLogger {
 public:
  explicit Backend(uint32_t level) : level_(level) {}
  uint32_t Level() const override { return level_; }
  void Log(uint32_t level, const std::string& message, const std::vector<LogField>& f) override {
    std::lock_guard lock(mu_);
    lines_.push_back(std::to_string(level) + " " + message);
    fields_ = f;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<LogField> LastFields() {
    std::lock_guard lock(mu_);
    return fields_;
  }

 private:
  uint32_t level_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<LogField> fields_;
};

class TolmlogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    store_ = new tools::fakestore::FakeStore();
    std::string why;
    ASSERT_TRUE(store_->Start({}, &why)) << why;
    client_ =
        new std::shared_ptr<esrest::Client>(esrest::Client::New({.URL = store_->URL()}).value);
  }
  static void TearDownTestSuite() {
    delete client_;
    store_->Stop();
    delete store_;
  }
  void SetUp() override {
    ResetForTest();
    internal::addrinit::ResetForTest();
    store_->Reset();
    library::clock::SetDefault(&clock_);
    collector::log::SetPlainWriter(plain_);
    collector::log::InitLoggers(console_, console_, console_, console_);
    collector::log::SetDebug(false);
    SetBatcherClockForTest(&clock_);
  }
  void TearDown() override {
    ResetForTest();
    internal::addrinit::ResetForTest();
    library::clock::SetDefault(nullptr);
    collector::log::SetPlainWriter(nullptr);
    collector::log::SetDebug(false);
    tolmes::esinfo::SetReplicas(0);
  }
  // The requests the store saw on paths matching the prefix.
  static std::vector<json> Requests(const std::string& method, const std::string& path_prefix) {
    std::vector<json> out;
    for (const auto& r : store_->Requests()) {
      if (r["method"] == method && r["path"].get<std::string>().rfind(path_prefix, 0) == 0) {
        out.push_back(r);
      }
    }
    return out;
  }
  // Waits (real time, bounded) until the store saw n bulk requests.
  static std::vector<json> WaitForBulks(size_t n) {
    std::vector<json> bulks;
    (void)tools::testsupport::PollUntil(
        [&] {
          bulks = Requests("POST", "/_bulk");
          return bulks.size() >= n;
        },
        10s);
    return bulks;
  }
  // The documents of one bulk request's body, in order.
  static std::vector<json> Docs(const json& bulk) {
    std::vector<json> out;
    std::string body =
        bulk["body"].is_string() ? bulk["body"].get<std::string>() : bulk["body"].dump();
    size_t at = 0;
    bool action = true;
    while (at < body.size()) {
      size_t nl = body.find('\n', at);
      if (nl == std::string::npos) nl = body.size();
      if (nl > at && !action) out.push_back(json::parse(body.substr(at, nl - at)));
      if (nl > at) action = !action;
      at = nl + 1;
    }
    return out;
  }
  std::vector<json> SearchAll(const std::string& target) {
    auto [resp, err] = (*client_)->Search(target, {{"query", {{"match_all", json::object()}}},
                                                   {"size", 100},
                                                   {"sort", {{{"TimeNano", "asc"}}}}});
    EXPECT_FALSE(err) << err->Error();
    std::vector<json> out;
    if (resp) {
      for (const auto& h : resp->Hits) out.push_back(h.Source);
    }
    return out;
  }

  static tools::fakestore::FakeStore* store_;
  static std::shared_ptr<esrest::Client>* client_;
  library::clock::FakeClock clock_{At(1709633045)};  // 2024-03-05 10:04:05 UTC
  std::shared_ptr<collector::log::CaptureWriter> plain_ =
      std::make_shared<collector::log::CaptureWriter>();
  std::shared_ptr<collector::log::CaptureWriter> console_ =
      std::make_shared<collector::log::CaptureWriter>();
};

tools::fakestore::FakeStore* TolmlogTest::store_ = nullptr;
std::shared_ptr<esrest::Client>* TolmlogTest::client_ = nullptr;

TEST_F(TolmlogTest, IndexNames) {
  auto tz = std::make_unique<Env>("TZ", "EST5EDT");  // local midnight is not what counts
  ::tzset();
  struct Case {
    int64_t at;
    std::string type, name;
  } cases[] = {
      {1709633045, "servicelog", "servicelog-2024.03"},
      {1709633045, "alertlog", "alertlog-2024.03"},
      {1709633045, "querylog", "querylog-2024.03"},
      {1709633045, "metriclog", "metriclog-2024.03"},
      {1709633045, "securitylog", "securitylog-2024.03"},
      {1709633045, "collectorlog", "collectorlog-2024.03"},
      {1709633045, "migrationlog", "migrationlog-2024"},
      {1709633045, "daily-placeholder", "daily-placeholder-2024.03.05"},
      {1709633045, "connectionlog", "connectionlog-10"},
      {1707912000, "connectionlog", "connectionlog-07"},  // 2024-02-14
      {1609416000, "connectionlog", "connectionlog-01"},  // 2020-12-31: ISO week 53
      {1609502400, "connectionlog", "connectionlog-01"},  // 2021-01-01: still week 53 of 2020
      {1609761600, "connectionlog", "connectionlog-01"},  // 2021-01-04: week 1
      {1798718400, "connectionlog", "connectionlog-01"},  // 2026-12-31: ISO week 53
      {1735560000, "connectionlog", "connectionlog-01"},  // 2024-12-30: week 1 of 2025
      {1709251199, "servicelog", "servicelog-2024.02"},   // 2024-02-29 23:59:59 UTC
      {1709251200, "servicelog", "servicelog-2024.03"},   // 2024-03-01 00:00:00 UTC
      {1704067199, "migrationlog", "migrationlog-2023"},  // 2023-12-31 23:59:59 UTC
      {1709251199, "daily-placeholder", "daily-placeholder-2024.02.29"},
  };
  for (const auto& c : cases) {
    library::clock::FakeClock at(At(c.at));
    library::clock::SetDefault(&at);
    auto [name, period, err] = GetLogIndexNameDate(c.type);
    EXPECT_FALSE(err) << c.type;
    EXPECT_EQ(name, c.name) << c.at;
    EXPECT_EQ(name, c.type + "-" + period);
  }
  library::clock::SetDefault(&clock_);
  auto [name, period, err] = GetLogIndexNameDate("auditlog");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Error(), "Invalid log indexType:auditlog");
  EXPECT_EQ(name, "");
  tz.reset();
  ::tzset();
}

TEST_F(TolmlogTest, IndexSettings) {
  tolmes::esinfo::SetReplicas(2);
  struct Case {
    std::string type, policy;
  } cases[] = {
      {"alertlog", "longtermlog_policy"},         {"querylog", "longtermlog_policy"},
      {"securitylog", "longtermlog_policy"},      {"migrationlog", "longtermlog_policy"},
      {"connectionlog", "shorttermlog_policy"},   {"servicelog", "defaultlog_policy"},
      {"metriclog", "defaultlog_policy"},         {"collectorlog", "defaultlog_policy"},
      {"daily-placeholder", "defaultlog_policy"}, {"other", "defaultlog_policy"},
  };
  for (const auto& c : cases) {
    json body = json::parse(GetLogIndexSettings(c.type));
    EXPECT_EQ(body["settings"]["index.lifecycle.name"], c.policy) << c.type;
    EXPECT_EQ(body["settings"]["number_of_replicas"], 2);
  }
  EXPECT_EQ(json::parse(GetLogIndexSettings("servicelog")),
            json::parse(R"({"settings":{"number_of_shards":1,"number_of_replicas":2,
              "refresh_interval":"10s","translog.durability":"async",
              "translog.sync_interval":"10s","index.lifecycle.name":"defaultlog_policy"},
              "mappings":{"properties":{"TimeNano":{"type":"date_nanos"}},
              "dynamic_templates":[{"strings":{"match_mapping_type":"string",
              "mapping":{"type":"wildcard"}}}]}})"));
}

TEST_F(TolmlogTest, IsDebugByOrganisation) {
  Context none;
  Context o1 = WithOrg(none, "o1");
  Context o2 = WithOrg(none, "o2");
  Context o3 = WithOrg(none, "o3");
  EXPECT_TRUE(IsDebug(none));
  EXPECT_TRUE(IsDebug(o1));
  SetDebugOrgIDs({{"o1", true}, {"o2", false}});
  EXPECT_TRUE(IsDebug(none));
  EXPECT_TRUE(IsDebug(o1));
  EXPECT_FALSE(IsDebug(o2));
  EXPECT_FALSE(IsDebug(o3));
}

// The calls, their lines, results and records, with a batch going to the store masked.
TEST_F(TolmlogTest, CallsShipMaskedRecordsInOneBatch) {
  auto backend = std::make_shared<Backend>(library::errors::kLevelInfo);
  SetLogger(backend);
  SetESOpsClient(*client_);
  SetServiceName("svc");
  SetServiceAddr("10.0.0.9");
  Context ctx = api::WithEncryptedStrings(
      WithOrg(api::WithTraceID(api::WithUsername(Context(), "ann"), "t-1"), "o1"), {"s3cret"});

  Debugf(ctx, "not at debug level %v", 1);  // the backend is at info level
  Infof(ctx, "login with %v\n", "s3cret", LogDataMap{{"pw", std::string("s3cret")}, {"n", 2}});
  ErrMsg w = Warnf(ctx, "two line feeds\n\n");
  ErrMsg e = Errorf(ctx, "failed %d", 3);
  ErrMsg a = Alertf(ctx, "store down");
  ErrMsg given = library::errors::Errorf("inner");
  ErrMsg same = Error(ctx, given);
  const int plain_line = __LINE__ + 1;
  ErrMsg plain = Error(ctx, library::errors::New("plain"));
  ErrMsg printed = Error(ctx, "count", 7);
  ErrMsg sec = ESSecurity(ctx, "get", "device", "o9", "r1");
  ErrMsg secf = ESSecurity(ctx, "put", "device", "o9", "id %v\n", "d1");
  Auditf(ctx, "put", "device", 1, "r1");

  EXPECT_EQ(backend->Lines(),
            (std::vector<std::string>{
                "4 login with ********", "3 two line feeds\n", "2 failed 3", "2 store down",
                "2 inner", "2 plain\ntolmlog_test.cpp:" + std::to_string(plain_line), "2 count7",
                "2 SECURITY - get index:device for orgID:o1 modelOrgID:o9 where r1",
                "2 SECURITY - put index:device for orgID:o1 modelOrgID:o9 where id d1"}));
  const auto fields = backend->LastFields();
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0].key, "files");
  EXPECT_EQ(fields[0].value.rfind("tolmlog_test.cpp:", 0), 0u);
  EXPECT_EQ(fields[1].value, "t-1");
  EXPECT_EQ(fields[2].value, GoID());

  EXPECT_EQ(w->Error(), "two line feeds\n");
  EXPECT_EQ(w->GetLevel(), library::errors::kLevelWarn);
  EXPECT_EQ(w->UIMsg(), "two line feeds\n");
  EXPECT_EQ(e->Error(), "failed 3");
  EXPECT_EQ(e->GetLevel(), library::errors::kLevelError);
  EXPECT_EQ(a->UIMsg(), "store down");
  EXPECT_EQ(same, given);
  EXPECT_NE(plain->Error().find("plain\ntolmlog_test.cpp:"), std::string::npos);
  EXPECT_EQ(printed->UIMsg(), "count7");  // print-style: no blank beside a text
  EXPECT_EQ(sec->UIMsg(), "SECURITY - get index:device for orgID:o1 modelOrgID:o9 where r1");
  EXPECT_EQ(secf->UIMsg(), "SECURITY - put index:device for orgID:o1 modelOrgID:o9 where id d1");

  // Nothing is sent before the interval; then one batch of every record.
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  EXPECT_TRUE(Requests("POST", "/_bulk").empty());
  clock_.Advance(30s);
  auto bulks = WaitForBulks(1);
  ASSERT_EQ(bulks.size(), 1u);
  EXPECT_EQ(bulks[0]["body"].dump().find("s3cret"), std::string::npos) << bulks[0]["body"];
  const auto docs = Docs(bulks[0]);
  ASSERT_EQ(docs.size(), 10u);
  const json& info = docs[0];
  EXPECT_EQ(info["Message"], "login with ********");
  EXPECT_EQ(info["Level"], "INFO");
  EXPECT_EQ(info["Username"], "ann");
  EXPECT_EQ(info["OrgID"], "o1");
  EXPECT_EQ(info["TraceID"], "t-1");
  EXPECT_EQ(info["ServiceName"], "svc");
  EXPECT_EQ(info["ServiceAddr"], "10.0.0.9");
  EXPECT_EQ(info["GoID"], GoID());
  EXPECT_EQ(info["TimeNano"], "2024-03-05T10:04:05Z");
  EXPECT_EQ(info["Data"], json::parse(R"({"n":2,"pw":"********"})"));
  EXPECT_EQ(info["Files"].get<std::string>().rfind("tolmlog_test.cpp:", 0), 0u);
  EXPECT_EQ(docs[1]["Level"], "WARN");
  EXPECT_EQ(docs[2]["Level"], "ERROR");
  // The alert: an ERROR record, then an ALERT record with the same message and chain.
  EXPECT_EQ(docs[3]["Message"], "store down");
  EXPECT_EQ(docs[3]["Level"], "ERROR");
  EXPECT_EQ(docs[4]["Message"], "store down");
  EXPECT_EQ(docs[4]["Level"], "ALERT");
  EXPECT_EQ(docs[4]["Files"], docs[3]["Files"]);
  EXPECT_EQ(docs[8]["ObjectID"], "r1");
  EXPECT_EQ(docs[8]["BadOrgID"], "o9");
  EXPECT_EQ(docs[8]["OrgID"], "o1");
  EXPECT_EQ(docs[8]["Object"], "device");
  EXPECT_EQ(docs[8]["Action"], "get");
  EXPECT_EQ(docs[8]["Level"], "ERROR");
  EXPECT_EQ(docs[9]["ObjectID"], "");
  // The store took them into their indexes.
  EXPECT_EQ(SearchAll("servicelog-2024.03").size(), 9u);
  EXPECT_EQ(SearchAll("alertlog-2024.03").size(), 1u);

  // Each index was checked and made once, with its body.
  EXPECT_EQ(Requests("HEAD", "/servicelog-2024.03").size(), 1u);
  auto puts = Requests("PUT", "/servicelog-2024.03");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0]["body"], json::parse(GetLogIndexSettings("servicelog")));
  EXPECT_EQ(Requests("PUT", "/alertlog-2024.03").size(), 1u);
}

TEST_F(TolmlogTest, DebugNeedsTheBackendAtDebugAndTheOrganisation) {
  SetESOpsClient(*client_);
  Context o2 = WithOrg(Context(), "o2");
  struct Case {
    uint32_t level;
    std::map<std::string, bool> orgs;
    bool written;
  } cases[] = {
      {library::errors::kLevelDebug, {}, true},
      {library::errors::kLevelDebug, {{"o2", true}}, true},
      {library::errors::kLevelDebug, {{"o1", true}}, false},
      {library::errors::kLevelInfo, {}, false},
      {6, {}, false},  // more verbose than debug does not count
  };
  for (const auto& c : cases) {
    auto backend = std::make_shared<Backend>(c.level);
    SetLogger(backend);
    SetDebugOrgIDs(c.orgs);
    Debugf(o2, "f %v", 1);
    Debug(o2, "p", 2);
    EXPECT_EQ(backend->Lines().size(), c.written ? 2u : 0u) << c.level;
  }
  SetLogger(nullptr);
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  clock_.Advance(30s);
  auto bulks = WaitForBulks(1);
  ASSERT_EQ(bulks.size(), 1u);
  EXPECT_EQ(Docs(bulks[0]).size(), 4u);
}

TEST_F(TolmlogTest, ConsoleWhenNoBackendAndInTheCollectorService) {
  Context ctx = api::WithEncryptedStrings(Context(), {"s3cret"});
  Infof(ctx, "hello %v\n", "s3cret");
  EXPECT_NE(console_->Text().find(" INFO tolmlog_test.cpp:"), std::string::npos);
  EXPECT_NE(console_->Take().find("hello ********\n"), std::string::npos);

  (void)internal::addrinit::Initialize("collector");
  SetESOpsClient(*client_);
  Infof(ctx, "passed %v\n", "on");
  ErrMsg err = Errorf(ctx, "bad %v", "s3cret");
  ErrMsg sec = ESSecurity(ctx, "get", "device", "o9", "r1");
  Debugf(ctx, "no debug");
  std::string text = console_->Take();
  EXPECT_NE(text.find("passed on\n"), std::string::npos);
  EXPECT_NE(text.find("bad ********\n"), std::string::npos);
  EXPECT_NE(text.find("SECURITY - get index:device"), std::string::npos);
  EXPECT_EQ(text.find("no debug"), std::string::npos);
  EXPECT_EQ(err->UIMsg(), "bad ********");
  EXPECT_EQ(sec, nullptr);
  // Only the line from before the collector service type was shipped.
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  clock_.Advance(30s);
  auto bulks = WaitForBulks(1);
  ASSERT_EQ(bulks.size(), 1u);
  auto docs = Docs(bulks[0]);
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0]["Message"], "hello ********");
}

// A queued service-log record with the message.
logItemType ServiceLogItem(const std::string& msg) {
  auto rec = std::make_shared<ServiceLog>();
  rec->Base_.Message = msg;
  rec->Init({});
  return logItemType{Context(), "", "servicelog", rec};
}

TEST_F(TolmlogTest, BatchGoesAtCapacityAndTheIntervalStartsAfresh) {
  auto b = NewBatcher("t", 3, 15s, *client_, &clock_);
  SetESOpsClient(*client_);
  auto item = ServiceLogItem;
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  clock_.Advance(10s);
  for (const char* m : {"a", "b", "c"}) ASSERT_TRUE(b->Push(item(m)));
  auto bulks = WaitForBulks(1);
  ASSERT_EQ(bulks.size(), 1u) << "a full batch goes before its interval";
  EXPECT_EQ(Docs(bulks[0]).size(), 3u);
  ASSERT_TRUE(b->Push(item("d")));
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  clock_.Advance(14s);  // 24 s after start, 14 s after the send
  // Waiting on the clock again; a batch sent when woken would have been sent before that.
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  EXPECT_EQ(Requests("POST", "/_bulk").size(), 1u);
  clock_.Advance(1s);
  bulks = WaitForBulks(2);
  ASSERT_EQ(bulks.size(), 2u);
  EXPECT_EQ(Docs(bulks[1])[0]["Message"], "d");
  // Stopping sends what is queued.
  ASSERT_TRUE(b->Push(item("e")));
  b->Stop();
  EXPECT_EQ(Requests("POST", "/_bulk").size(), 3u);
  EXPECT_FALSE(b->Push(item("f")));
}

// The stop of the runtime the batcher runs on ends it as Stop does: what is queued goes, and a
// later push fails instead of waiting on a queue that nobody reads.
TEST_F(TolmlogTest, TheRuntimesStopEndsTheBatcherAsStopDoes) {
  library::runtime::Runtime rt(clock_);
  Batcher b("t", 3, 15s, *client_, &clock_, rt);
  SetESOpsClient(*client_);
  ASSERT_TRUE(b.Push(ServiceLogItem("a")));
  rt.RequestStop();
  auto bulks = WaitForBulks(1);
  ASSERT_EQ(bulks.size(), 1u);
  EXPECT_EQ(Docs(bulks[0])[0]["Message"], "a");
  EXPECT_FALSE(b.Push(ServiceLogItem("b")));
}

TEST_F(TolmlogTest, BatcherSettingsFromTheEnvironment) {
  struct Case {
    const char *disabled, *capacity, *interval;
    bool made;
    int want_capacity;
    Duration want_interval;
    std::string message;
  } cases[] = {
      {nullptr, nullptr, nullptr, true, 2500, 30s, ""},
      {"false", nullptr, nullptr, true, 2500, 30s, ""},
      {"", nullptr, nullptr, true, 2500, 30s, ""},
      {"true", nullptr, nullptr, false, 0, 0s, ""},
      {"0", nullptr, nullptr, false, 0, 0s, ""},
      {nullptr, "10", "15", true, 10, 15s, ""},
      {nullptr, "ten", nullptr, true, 2500, 30s, "Invalid LOG_BATCH_MAX_CAPACITY value:  ten\n"},
      {nullptr, "4294967296", nullptr, true, 2500, 30s,
       "Invalid LOG_BATCH_MAX_CAPACITY value:  4294967296\n"},
      {nullptr, "0", "-5", true, 2500, 30s,
       "Invalid LOG_BATCH_MAX_CAPACITY value:  0\nInvalid LOG_BATCH_INTERVAL value:  -5\n"},
      {nullptr, nullptr, "1.5", true, 2500, 30s, "Invalid LOG_BATCH_INTERVAL value:  1.5\n"},
  };
  for (const auto& c : cases) {
    Env d("LOG_BATCH_DISABLED", c.disabled), n("LOG_BATCH_MAX_CAPACITY", c.capacity),
        i("LOG_BATCH_INTERVAL", c.interval);
    plain_->Take();
    auto b = initLogBatcher("general", nullptr, &clock_);
    ASSERT_EQ(b != nullptr, c.made);
    std::string printed = plain_->Take();
    // Each line is led by the local date and time.
    std::string bare;
    for (size_t at = 0; at < printed.size();) {
      size_t nl = printed.find('\n', at);
      bare += printed.substr(at + 20, nl + 1 - at - 20);
      at = nl + 1;
    }
    EXPECT_EQ(bare, c.message);
    if (!b) continue;
    EXPECT_EQ(b->maxCapacity(), c.want_capacity);
    EXPECT_EQ(b->timeout(), c.want_interval);
  }
}

TEST_F(TolmlogTest, SubmitBatchSkipsBadItemsAndReportsWithoutClient) {
  auto item = [](const std::string& type, const std::string& msg) {
    auto rec = std::make_shared<ServiceLog>();
    rec->Base_.Message = msg;
    rec->Init({});
    return logItemType{Context(), "", type, rec};
  };
  std::vector<logItemType> batch = {item("servicelog", "a"), item("", "b"), item("nolog", "c"),
                                    item("connectionlog", "d")};
  SubmitBatch(*client_, batch);
  SubmitBatch(*client_, batch);  // the client is not the package's: still unset
  EXPECT_EQ(plain_->Count("SubmitBatch esOpsClient not initialized\n"), 1);
  EXPECT_TRUE(Requests("POST", "/_bulk").empty());

  SetESOpsClient(*client_);
  plain_->Take();
  SubmitBatch(nullptr, batch);
  std::string printed = plain_->Take();
  EXPECT_NE(printed.find("SubmitBatch item docType missing - indexType:\n"), std::string::npos);
  EXPECT_NE(printed.find("SubmitBatch error ensuring log index - indexName: err:Invalid log "
                         "indexType:nolog\n"),
            std::string::npos);
  auto bulks = Requests("POST", "/_bulk");
  ASSERT_EQ(bulks.size(), 1u);
  auto docs = Docs(bulks[0]);
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[1]["Message"], "d");
  EXPECT_EQ(SearchAll("connectionlog-10").size(), 1u);

  // Items the store refuses are a failure too.
  store_->Fail("POST", "^/_bulk$", 500);
  SubmitBatch(nullptr, {item("servicelog", "x")});
  EXPECT_NE(plain_->Take().find("SubmitBatch failed - err:"), std::string::npos);
}

TEST_F(TolmlogTest, WithoutBatchingRecordsAreWrittenAtOnce) {
  Env off("LOG_BATCH_DISABLED", "1");
  Env uri("ES_OPS_URI", "https://ops:pa55@store.example:9200/base");
  auto rec = std::make_shared<ServiceLog>();
  rec->Base_.Message = "m";
  PlainErr err = SubmitLog(Context(), "servicelog", rec);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Error(),
            "Connection to ES not initialized - ES_OPS_URI env:https://store.example:9200/base");

  SetESOpsClient(*client_);
  EXPECT_FALSE(SubmitLog(Context(), "servicelog", rec));
  EXPECT_FALSE(SubmitLog(Context(), "servicelog", rec));
  EXPECT_EQ(SearchAll("servicelog-2024.03").size(), 2u);
  EXPECT_EQ(Requests("POST", "/servicelog-2024.03/_doc").size(), 2u);
  auto bad = SubmitLog(Context(), "nolog", rec);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->Error(), "Invalid log indexType:nolog");
}

TEST_F(TolmlogTest, IndexCheckedOncePerPeriodAndAgainAfterAFailure) {
  SetESOpsClient(*client_);
  Context ctx;
  EXPECT_EQ(EnsureLogIndex(ctx, "servicelog").name, "servicelog-2024.03");
  EXPECT_EQ(EnsureLogIndex(ctx, "servicelog").name, "servicelog-2024.03");
  EXPECT_EQ(Requests("HEAD", "/servicelog").size(), 1u);

  // An index found to exist is not made again; its period is recorded all the same.
  ResetForTest();
  SetESOpsClient(*client_);
  EXPECT_FALSE(EnsureLogIndex(ctx, "servicelog").err);
  EXPECT_EQ(Requests("HEAD", "/servicelog").size(), 2u);
  EXPECT_EQ(Requests("PUT", "/servicelog").size(), 1u);

  // The next month: a failed creation is not recorded, so the next call asks again.
  clock_.Advance(std::chrono::hours(24 * 27));
  store_->Fail("PUT", "^/servicelog-2024.04$", 500);
  auto [name, err] = EnsureLogIndex(ctx, "servicelog");
  EXPECT_EQ(name, "servicelog-2024.04");
  EXPECT_TRUE(err);
  EXPECT_FALSE(EnsureLogIndex(ctx, "servicelog").err);
  EXPECT_EQ(Requests("HEAD", "/servicelog-2024.04").size(), 2u);
  EXPECT_EQ(Requests("PUT", "/servicelog-2024.04").size(), 2u);
}

TEST_F(TolmlogTest, RecordsAfterShutdownAreDropped) {
  SetESOpsClient(*client_);
  Infof(Context(), "before");
  Shutdown();  // sends what the batcher holds
  EXPECT_EQ(Requests("POST", "/_bulk").size(), 1u);
  auto rec = std::make_shared<ServiceLog>();
  EXPECT_TRUE(SubmitLog(Context(), "servicelog", rec));
  Infof(Context(), "after");  // does not fail
}

}  // namespace
}  // namespace internal::tolmlog
