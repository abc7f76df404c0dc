#include "internal/messagetypes/dispatch/discovery/options/options.h"

#include <gtest/gtest.h>

#include "internal/messagetypes/dispatch/cache/cache.h"
#include "internal/messagetypes/dispatch/config/config.h"

namespace internal::messagetypes::dispatch {
namespace {

TEST(Options, MergeValidationOption) {
  discovery::options::MsgDeviceValidationOptions a, b;
  a.Interval = std::chrono::minutes(5);
  b.Interval = std::chrono::minutes(1);
  b.Force = true;
  b.Tags = {{"t", "manual", ""}};
  a.MergeValidationOption(b);
  EXPECT_EQ(a.Interval, std::chrono::minutes(5));
  EXPECT_TRUE(a.Force);
  EXPECT_EQ(a.Tags.size(), 1u);
  EXPECT_TRUE(a.DeviceTags.empty());
  b.DeviceTags.PutDeviceTags("h", "", "x").PutDeviceTags("h", "c", "y");
  a.DeviceTags["h#"] = "old";
  a.MergeValidationOption(b);
  EXPECT_EQ(a.DeviceTags["h#"], "x");
  EXPECT_EQ(a.DeviceTags["h#c"], "y");
}

TEST(Options, GetDeviceTags) {
  discovery::options::MsgDeviceValidationOptions o;
  EXPECT_TRUE(o.GetDeviceTags("h", "").empty());
  o.DeviceTags.PutDeviceTags("h", "", " a , ,b ");
  EXPECT_EQ(o.GetDeviceTags("h", ""), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(o.GetDeviceTags("h", "c").empty());
}

TEST(Config, MergeDeviceMonitorOption) {
  config::DeviceMonitorOption a{"h", "c", false, false, {{"a", "", ""}}, {"r1"}, "planned"};
  config::DeviceMonitorOption b{"x", "y", true, false, {{"a", "", ""}}, {"r1"}, ""};
  a.Merge(b);
  EXPECT_EQ(a.Tags.size(), 2u);
  EXPECT_EQ(a.ChangeRequestIDs.size(), 2u);
  EXPECT_EQ(a.ChangeValidationType, "planned");
  EXPECT_TRUE(a.Force);
  EXPECT_EQ(a.GetKey(), "h/c");
  config::MsgGetMonitorConfig m;
  m.DeviceOptions = {a};
  EXPECT_TRUE(m.HasForce());
  m.Merge(config::RequestOptions{true});
  EXPECT_TRUE(m.RequestOptions.Reset);
}

TEST(Cache, PersistKey) {
  cache::MsgInvalidateCache m;
  m.SDBucketCacheKey.SDBucketKey.Address = "h";
  m.SDBucketCacheKey.SDBucketKey.ContainerID = "c";
  m.SDBucketCacheKey.SDCacheKey = {"n", "o", "r"};
  m.SDBucketCacheKey.DNSCacheKey = "dnskey";
  m.CacheType = "cmd";
  EXPECT_EQ(m.GetPersistKey(), "h#c#n#o#r");
  m.CacheType = "dns";
  EXPECT_EQ(m.GetPersistKey(), "dnskey");
  m.CacheType = "DNS";
  EXPECT_EQ(m.GetPersistKey(), "");
}

}  // namespace
}  // namespace internal::messagetypes::dispatch
