#include "internal/tolmapi/tolmapi.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "internal/addrinit/addrinit.h"

namespace internal::tolmapi {
namespace {

// Stand-ins for the records of other packages, with the member names those records use.
struct FakeService {
  std::string Name, Owner;
  int64_t Version = 0;
};
struct FakeJob {
  std::shared_ptr<FakeService> Service;
  bool device = true;
  bool IsDeviceJob() const { return device; }
};
struct FakeDevice {
  std::string Addr, ContainerID, DeviceID, MergeID;
  std::string GetDeviceKey() const { return ContainerID.empty() ? Addr : Addr + "#" + ContainerID; }
};
struct FakeAccess {
  std::string Name;
  std::string GetAccessName() const { return Name; }
};
struct FakeStatusDetail {
  std::chrono::system_clock::time_point ValidationTime;
  std::string DeviceKey, TestRequestID;
};
enum class FakeProtocol { kSSH };
std::string EnumString(FakeProtocol) { return "ssh"; }

}  // namespace
}  // namespace internal::tolmapi

namespace collector::client::connclient {
class ConnClient {
 public:
  virtual ~ConnClient() = default;
  virtual std::string GetConnType() const = 0;
};
}  // namespace collector::client::connclient

namespace internal::tolmapi {
namespace {

class FakeClient : public ConnClient {
 public:
  explicit FakeClient(std::string t) : type_(std::move(t)) {}
  std::string GetConnType() const override { return type_; }

 private:
  std::string type_;
};

TEST(ContextTest, BackgroundGivesDefaults) {
  Context ctx;
  EXPECT_EQ(GetTraceID(ctx), "");
  EXPECT_EQ(GetUsername(ctx), "");
  EXPECT_FALSE(GetIsEnabled(ctx));
  EXPECT_EQ(GetEnableMode(ctx), "");
  EXPECT_EQ(GetConnClient(ctx), nullptr);
  EXPECT_EQ(GetRaw(ctx), nullptr);
  EXPECT_EQ(GetJob<FakeJob>(ctx), nullptr);
  EXPECT_TRUE(GetChangeRequestIDs(ctx).empty());
  EXPECT_TRUE(GetEncryptedStrings(ctx).empty());
  EXPECT_FALSE(GetDebugLogging(ctx));
  EXPECT_FALSE(GetDeviceLogging(ctx));
  EXPECT_FALSE(GetUnitTest(ctx));
  EXPECT_EQ(GetJobType(ctx), "");
  EXPECT_EQ(GetProtocol(ctx), "");
  auto dev = GetDeviceConfig<FakeDevice>(ctx);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->Addr, "");
  EXPECT_NE(GetDeviceConfig<FakeDevice>(ctx), dev) << "each default is a new record";
  ASSERT_NE(GetAccess<FakeAccess>(ctx), nullptr);
  library::clock::FakeClock fake;
  library::clock::SetDefault(&fake);
  EXPECT_EQ(GetRequestStartTime(ctx), fake.Now());
  library::clock::SetDefault(nullptr);
  // Counting into the default counter leaves nothing behind.
  GetTestChangeEntryCount(ctx)->Add(3);
  EXPECT_EQ(GetTestChangeEntryCount(ctx)->Get(), 0);
  EXPECT_EQ(AddElasticDuration(ctx, std::chrono::seconds(2)), std::chrono::seconds(2));
  EXPECT_EQ(IncElasticCacheCount(ctx), 1);
  EXPECT_FALSE(ctx.Done());
  EXPECT_EQ(ctx.Err(), nullptr);
  EXPECT_FALSE(ctx.StopToken().stop_possible());
}

TEST(ContextTest, LaterKeyHidesEarlierOnlyForDescendants) {
  Context first = WithTraceID(Context(), "one");
  Context second = WithTraceID(first, "two");
  Context child = WithCommand(second, "ls");
  EXPECT_EQ(GetTraceID(first), "one");
  EXPECT_EQ(GetTraceID(second), "two");
  EXPECT_EQ(GetTraceID(child), "two");
  // A value of another type under the key counts as missing.
  Context odd = first.With(std::string(kTraceID), 42);
  EXPECT_EQ(GetTraceID(odd), "");
}

TEST(ContextTest, NewTraceIDsAreVersion4UUIDs) {
  const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  auto made = WithTraceID(Context(), "");
  EXPECT_TRUE(std::regex_match(GetTraceID(made), uuid)) << GetTraceID(made);
  auto [ctx, id] = NewTraceID(made);
  EXPECT_EQ(GetTraceID(ctx), id);
  EXPECT_NE(id, GetTraceID(made));
}

TEST(ContextTest, NewCtxTakesServiceIDOrUserName) {
  addrinit::ResetForTest();
  Context ctx = NewCtx("main");
  EXPECT_EQ(GetUsername(ctx), "main");
  ASSERT_NE(ctx.ValueAs<std::string>(kServiceID), nullptr);
  EXPECT_EQ(*ctx.ValueAs<std::string>(kServiceID), "main");
  EXPECT_EQ(GetTraceID(ctx).size(), 36u);
}

TEST(ContextTest, UpdateWithoutCellMakesNewContextOnly) {
  Context plain;
  Context updated = UpdateIsEnabled(plain, true);
  EXPECT_TRUE(GetIsEnabled(updated));
  EXPECT_FALSE(GetIsEnabled(plain));

  Context session = InitSessionContextStates(Context());
  Context derived = WithCommand(session, "show run");
  Context back = UpdateIsEnabled(derived, true);
  EXPECT_TRUE(GetIsEnabled(session)) << "the cell is shared with the earlier context";
  EXPECT_TRUE(GetIsEnabled(back));

  Context mode = UpdateEnableMode(Context(), "enable");
  Context deeper = WithCommand(mode, "x");
  UpdateEnableMode(deeper, "configure");
  EXPECT_EQ(GetEnableMode(mode), "configure");
}

TEST(ContextTest, ConnClientCellIsSharedAndGivesConnType) {
  Context holder = UpdateConnClient(Context(), nullptr);
  Context deep = WithCommand(holder, "ls");
  auto ssh = std::make_shared<FakeClient>("ssh");
  Context same = UpdateConnClient(deep, ssh);
  EXPECT_EQ(GetConnClient(holder), ssh);
  EXPECT_EQ(GetConnClient(same), ssh);
  EXPECT_EQ(GetLogFields(holder).conn_type, "ssh");
  UpdateConnClient(deep, nullptr);
  EXPECT_EQ(GetConnClient(holder), nullptr);
  EXPECT_EQ(GetLogFields(holder).conn_type, "");
}

// A task's copy of a request context keeps its values but neither the connection cell nor the
// request's cancellation.
TEST(ContextTest, WithoutDropsTheKeyAndTheCancellation) {
  auto [base, cancel] = WithCancel(WithTraceID(Context(), "t1"));
  auto client = std::make_shared<FakeClient>("telnet");
  Context full = WithCommand(UpdateConnClient(base, client), "show run");
  const long before = client.use_count();
  Context task = full.Without(kConnClient);
  EXPECT_EQ(client.use_count(), before);
  EXPECT_EQ(GetConnClient(task), nullptr);
  EXPECT_EQ(GetTraceID(task), "t1");
  EXPECT_EQ(GetCommand(task), "show run");
  EXPECT_EQ(GetLogFields(task).trace_id, "t1");
  cancel();
  EXPECT_TRUE(full.Done());
  EXPECT_FALSE(task.Done());
}

TEST(ContextTest, ChangeRequestIDsAreAUnion) {
  Context ctx = WithChangeRequestIDs(Context(), {"a", "b", "a"});
  ctx = WithChangeRequestIDs(ctx, {"b", "c"});
  auto ids = GetChangeRequestIDs(ctx);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(ContextTest, CheckOrgIDs) {
  EXPECT_TRUE(CheckOrgIDs(Context(), ""));
  EXPECT_FALSE(CheckOrgIDs(Context(), "x"));
  Context org = Context().With(std::string(kOrgID), std::string("o1"));
  org = org.With(std::string(kGlobalOrgID), std::string("g"));
  EXPECT_TRUE(CheckOrgIDs(org, "o1"));
  EXPECT_TRUE(CheckOrgIDs(org, "g"));
  EXPECT_FALSE(CheckOrgIDs(org, ""));
  auto set = std::make_shared<const std::set<std::string>>(std::set<std::string>{"s1"});
  Context many = org.With(std::string(kOrgIDs), set);
  EXPECT_TRUE(CheckOrgIDs(many, "s1"));
  EXPECT_FALSE(CheckOrgIDs(many, "o1")) << "a set of organisations replaces the single ids";
}

TEST(ContextTest, EncryptedStringsDropEmptyTexts) {
  Context ctx = WithEncryptedStrings(Context(), {"pw", "", "key"});
  EXPECT_EQ(GetEncryptedStrings(ctx), (std::vector<std::string>{"pw", "key"}));
}

TEST(ContextTest, DeviceStatusDetailDefaultsFromContext) {
  // No device, or a null one stored: a detail with an empty device key.
  auto none = GetDeviceStatusDetail<FakeStatusDetail, FakeDevice>(Context());
  EXPECT_EQ(none->DeviceKey, "");
  Context null_dev = WithDeviceConfig(Context(), std::shared_ptr<FakeDevice>());
  EXPECT_EQ((GetDeviceStatusDetail<FakeStatusDetail, FakeDevice>(null_dev))->DeviceKey, "");

  auto dev = std::make_shared<FakeDevice>();
  dev->Addr = "10.0.0.1";
  dev->ContainerID = "c1";
  Context ctx = WithTestRequestID(WithDeviceConfig(Context(), dev), "req-1");
  auto made = GetDeviceStatusDetail<FakeStatusDetail, FakeDevice>(ctx);
  EXPECT_EQ(made->DeviceKey, "10.0.0.1#c1");
  EXPECT_EQ(made->TestRequestID, "req-1");
  EXPECT_NE(made->ValidationTime, std::chrono::system_clock::time_point{});
  EXPECT_NE((GetDeviceStatusDetail<FakeStatusDetail, FakeDevice>(ctx)), made) << "not stored";

  auto stored = std::make_shared<FakeStatusDetail>();
  Context with = WithDeviceStatusDetail(ctx, stored);
  EXPECT_EQ((GetDeviceStatusDetail<FakeStatusDetail, FakeDevice>(with)), stored);
}

TEST(ContextTest, LogFieldsReadRecordsAsTheyAreNow) {
  auto dev = std::make_shared<FakeDevice>();
  dev->Addr = "192.0.2.7";
  auto job = std::make_shared<FakeJob>();
  job->Service = std::make_shared<FakeService>(FakeService{" svc ", " me ", 3});
  auto access = std::make_shared<FakeAccess>(FakeAccess{"admin"});
  Context ctx = WithDeviceConfig(Context(), dev);
  ctx = WithJob(ctx, job);
  ctx = WithAccess(ctx, access);
  ctx = WithProtocol(ctx, FakeProtocol::kSSH);
  ctx = WithJobType(ctx, std::string("monitor"));
  ctx = WithTraceID(ctx, "t-1");
  dev->ContainerID = "box";  // the device is shared: later changes are seen
  LogFields f = GetLogFields(ctx);
  EXPECT_EQ(f.addr, "192.0.2.7");
  EXPECT_EQ(f.container_id, "box");
  EXPECT_EQ(f.service_key, "svc#me#3");
  EXPECT_TRUE(f.has_job);
  EXPECT_TRUE(f.is_device_job);
  EXPECT_EQ(f.access_name, "admin");
  EXPECT_EQ(f.protocol, "ssh");
  EXPECT_EQ(f.job_type, "monitor");
  EXPECT_EQ(f.trace_id, "t-1");
  EXPECT_EQ(GetProtocol(ctx), "ssh");
  EXPECT_EQ(GetProtocol<FakeProtocol>(ctx), FakeProtocol::kSSH);
  EXPECT_EQ(GetDeviceConfig<FakeDevice>(ctx), dev);
  EXPECT_EQ(GetAccess<FakeAccess>(ctx), access);
}

TEST(ContextTest, CancelReachesDescendantsNotParents) {
  Context root = WithTraceID(Context(), "r");
  auto [ctx, cancel] = WithCancel(root);
  Context child = WithCommand(ctx, "c");
  auto [grand, grand_cancel] = WithCancel(child);
  EXPECT_FALSE(grand.Done());
  cancel();
  cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grand.Done());
  EXPECT_TRUE(grand.StopToken().stop_requested());
  EXPECT_TRUE(library::errors::Is(grand.Err(), ErrCanceled()));
  EXPECT_FALSE(root.Done());
  EXPECT_EQ(GetTraceID(grand), "r");

  // A child made after its parent was cancelled starts done.
  auto [late, late_cancel] = WithCancel(ctx);
  EXPECT_TRUE(late.Done());
}

TEST(ContextTest, WithStopIsCancelledByTheTaskStop) {
  std::stop_source task;
  Context ctx = WithStop(WithTraceID(Background(), "loop"), task.get_token());
  auto [child, cancel] = WithCancel(ctx);
  EXPECT_FALSE(child.Done());
  EXPECT_EQ(GetTraceID(ctx), "loop");  // the values stay
  task.request_stop();
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(library::errors::Is(child.Err(), ErrCanceled()));
  EXPECT_TRUE(child.StopToken().stop_requested());
  cancel();
}

TEST(ContextTest, DeadlinesOnTheProcessClock) {
  library::clock::FakeClock fake;
  library::clock::SetDefault(&fake);
  auto [past, c1] = WithDeadline(Context(), fake.Now().Add(-std::chrono::seconds(1)));
  EXPECT_TRUE(past.Done());
  EXPECT_TRUE(library::errors::Is(past.Err(), ErrDeadlineExceeded()));

  auto [far, c2] = WithTimeout(Context(), std::chrono::hours(1));
  auto [nearer, c3] = WithTimeout(far, std::chrono::hours(2));
  EXPECT_EQ(nearer.Deadline(), far.Deadline()) << "the parent's earlier deadline holds";
  EXPECT_FALSE(nearer.Done());
  c2();
  EXPECT_TRUE(library::errors::Is(nearer.Err(), ErrCanceled()));

  // A deadline stops the token by itself when the clock reaches it.
  auto [soon, c4] = WithTimeout(Context(), std::chrono::seconds(30));
  std::jthread waiter([&soon] { EXPECT_TRUE(soon.WaitDone(std::chrono::hours(24))); });
  fake.Advance(std::chrono::seconds(29));
  EXPECT_FALSE(soon.Done());
  fake.Advance(std::chrono::seconds(1));
  waiter.join();
  EXPECT_TRUE(soon.StopToken().stop_requested());
  EXPECT_TRUE(library::errors::Is(soon.Err(), ErrDeadlineExceeded()));
  library::clock::SetDefault(nullptr);
  EXPECT_FALSE(Context().WaitDone(std::chrono::milliseconds(1)));
}

TEST(ContextTest, ContextsAreSafeToShare) {
  Context base = InitSessionContextStates(WithTraceID(Context(), "shared"));
  auto counter = NewCell<int64_t>(0);
  Context ctx = base.With(std::string(kTestChangeEntryCount), counter);
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&ctx] {
      for (int j = 0; j < 1000; ++j) {
        Context mine = WithCommand(ctx, "cmd");
        GetTestChangeEntryCount(mine)->Add(1);
        ASSERT_EQ(GetTraceID(mine), "shared");
      }
    });
  }
  threads.clear();
  EXPECT_EQ(counter->Get(), 4000);
}

}  // namespace
}  // namespace internal::tolmapi
