#include "collector/usage/usage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "collector/config/collector.h"
#include "internal/addrinit/addrinit.h"

namespace collector::usage {
namespace {

using namespace std::chrono_literals;
namespace device = internal::messagetypes::device;
using library::clock::Duration;
using library::clock::FakeClock;
using library::clock::Time;

JobConfigData Job(const std::string& addr, const std::string& alias, const std::string& merge,
                  device::DeviceProperties props = {}) {
  JobConfigData job;
  job.Device = std::make_shared<device::DeviceConfig>();
  job.Device->Addr = addr;
  job.Device->AliasID = alias;
  job.Device->MergeID = merge;
  job.Device->ContainerID = "c1";
  job.Device->Properties = std::move(props);
  return job;
}

class UsageTest : public ::testing::Test {
 protected:
  std::unique_ptr<Usage> Make() {
    Usage::Options o;
    o.enabled = [] { return true; };
    o.clock = &clock_;
    o.probe = [this](const std::string& ip, int64_t port, Duration limit) {
      probes_.push_back(ip + ":" + std::to_string(port));
      EXPECT_EQ(limit, kProbeLimit);
      return scanner::PortResult{
          open_.contains(port) ? scanner::scan::kPortStateOpen : scanner::scan::kPortStateClosed,
          nullptr};
    };
    o.capacity = capacity_;
    return std::make_unique<Usage>(o);
  }
  std::vector<UsageData> Drain(Usage& u) {
    std::vector<UsageData> out;
    while (auto r = u.BufferedUsageChan().TryReceive()) out.push_back(*r);
    return out;
  }

  FakeClock clock_{Time::FromUnix(1704067200 + 10 * 3600 + 5 * 60, 0)};  // 10:05 UTC
  std::vector<std::string> probes_;
  std::set<int64_t> open_;
  std::size_t capacity_ = kUsageQueueCapacity;
};

TEST_F(UsageTest, OneRecordPerDeviceAndHour) {
  auto u = Make();
  u->UpdateUsage("10.0.0.1", "c1", "alias-1", "m-1");
  u->UpdateUsage("10.0.0.1", "c1", "alias-1", "m-1");
  // Same merge id, another alias: another device. No alias: counted under the merge id.
  u->UpdateUsage("10.0.0.2", "", "alias-2", "m-1");
  u->UpdateUsage("10.0.0.3", "", "", "m-3");
  u->UpdateUsage("10.0.0.3", "", "", "m-3");
  auto got = Drain(*u);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (UsageData{"10.0.0.1", "c1", "alias-1", "m-1", clock_.Now()}));
  EXPECT_EQ(got[1].AliasID, "alias-2");
  EXPECT_EQ(got[2].GetUsageDataKey(), "m-3");

  // The next hour has a bucket of its own.
  clock_.Advance(1h);
  u->UpdateUsage("10.0.0.1", "c1", "alias-1", "m-1");
  EXPECT_EQ(Drain(*u).size(), 1u);
}

TEST_F(UsageTest, HourBucketsStandForTwoHours) {
  auto u = Make();
  u->UpdateUsage("10.0.0.1", "", "a", "m");  // 10:05
  clock_.Advance(1h);                        // 11:05: the 10 o'clock bucket stays
  u->UpdateUsage("10.0.0.9", "", "b", "m");
  clock_.Advance(23h);  // 10:05 the next day: the old bucket is found again
  u->UpdateUsage("10.0.0.1", "", "a", "m");
  EXPECT_EQ(Drain(*u).size(), 2u);
  EXPECT_FALSE(u->isNewEntry("a").second);

  // Making the bucket of 12 o'clock removes the one of 10 o'clock.
  clock_.Advance(2h);
  EXPECT_TRUE(u->isNewEntry("x").second);
  clock_.Advance(22h);  // 10:05 again, a new bucket
  EXPECT_TRUE(u->isNewEntry("a").second);
}

TEST_F(UsageTest, AFullQueueDropsWithoutWaiting) {
  capacity_ = 2;
  auto u = Make();
  for (int i = 0; i < 5; ++i) u->UpdateUsage("10.0.0.1", "", "a" + std::to_string(i), "m");
  EXPECT_EQ(u->Dropped(), 3u);
  EXPECT_EQ(Drain(*u).size(), 2u);
}

TEST_F(UsageTest, BatchProbeEveryFiveMinutes) {
  auto u = Make();
  open_ = {2222};
  const Context ctx;
  const auto ssh = Job("127.0.0.1", "", "m-ssh", {{"sshport", "22,2222"}});
  const auto telnet = Job("127.0.0.2", "", "m-telnet", {{"telnetport", "23"}});
  const auto proxy = Job("10.9.9.9", "", "m-proxy", {{"isproxy", "true"}});
  const auto unknown = Job("127.0.0.3", "", "m-unknown");
  const auto named = Job("host.example.test", "", "m-named", {{"sshport", "22"}});

  u->CheckUsage(ctx, ssh);  // the first call runs the (empty) batch and starts collecting
  for (const auto& j : {telnet, proxy, unknown, named, ssh}) u->CheckUsage(ctx, j);
  EXPECT_TRUE(probes_.empty());
  EXPECT_TRUE(Drain(*u).empty());

  clock_.Advance(kCheckUsagePeriod);
  u->CheckUsage(ctx, Job("", "", "m-none"));
  // The ssh device answers on its second port; the proxy counts without a probe; the telnet
  // device is closed, the device without a protocol and the named one are not probed.
  std::sort(probes_.begin(), probes_.end());
  EXPECT_EQ(probes_, (std::vector<std::string>{"127.0.0.1:22", "127.0.0.1:2222", "127.0.0.2:23"}));
  auto got = Drain(*u);
  std::vector<std::string> ids;
  for (const auto& r : got) ids.push_back(r.MergeID);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"m-proxy", "m-ssh"}));

  // Within the hour, counted devices are not probed again.
  probes_.clear();
  u->CheckUsage(ctx, ssh);
  clock_.Advance(kCheckUsagePeriod);
  u->CheckUsage(ctx, ssh);
  EXPECT_TRUE(probes_.empty());
}

TEST(UsageAgentTest, TheAgentCountsNothing) {
  (void)internal::addrinit::Initialize("agent");
  config::SetCollector({.macAddress = "", .privateIP = "", .MergeID = "", .CollectUsage = true});
  Usage u;
  u.UpdateUsage("10.0.0.1", "", "a", "m");
  u.CheckUsage({}, Job("10.0.0.1", "", "m", {{"isproxy", "true"}}));
  u.CheckUsage({}, Job("10.0.0.2", "", "m2", {{"isproxy", "true"}}));
  EXPECT_FALSE(u.BufferedUsageChan().TryReceive());
  UpdateUsage("10.0.0.1", "", "a", "m");
  EXPECT_FALSE(Default().BufferedUsageChan().TryReceive());
  config::SetCollector({});
  internal::addrinit::ResetForTest();
}

}  // namespace
}  // namespace collector::usage
