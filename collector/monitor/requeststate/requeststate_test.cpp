#include "collector/monitor/requeststate/requeststate.h"

#include <gtest/gtest.h>

namespace collector::monitor::requeststate {
namespace {

DeviceMonitorOption Opt(const std::string& addr, const std::string& container) {
  DeviceMonitorOption o;
  o.Addr = addr;
  o.ContainerID = container;
  return o;
}

TEST(RequestStateTest, OptionsOfOneDeviceFoldAndAccumulate) {
  RequestState s;
  auto forced = Opt("10.0.0.1", "c1");
  forced.Force = true;
  forced.ChangeValidationType = "planned";
  auto tagged = Opt("10.0.0.1", "c1");
  tagged.Tags.push_back({.Name = "t1", .TagType = "", .ChangeRequestID = ""});
  tagged.ChangeRequestIDs = {"cr1"};
  s.MergeDeviceMonitorOptions({forced, tagged, Opt("10.0.0.2", "")});

  auto [o, ok] = s.GetDeviceMonitorOptions("10.0.0.1/c1");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(o.Force);
  ASSERT_EQ(o.Tags.size(), 1u);
  EXPECT_EQ(o.Tags[0].Name, "t1");
  EXPECT_TRUE(s.GetDeviceMonitorOptions("10.0.0.2/").second);

  // A later request adds to the pending option: its empty validation type keeps "planned", its
  // change request ids pile up.
  auto again = Opt("10.0.0.1", "c1");
  again.ChangeRequestIDs = {"cr1"};
  s.MergeDeviceMonitorOptions({again});
  o = s.GetDeviceMonitorOptions("10.0.0.1/c1").first;
  EXPECT_EQ(o.ChangeValidationType, "planned");
  EXPECT_EQ(o.ChangeRequestIDs, (std::vector<std::string>{"cr1", "cr1"}));
  EXPECT_TRUE(o.Force);

  s.ClearDeviceMonitorOptions("10.0.0.1/c1");
  EXPECT_FALSE(s.GetDeviceMonitorOptions("10.0.0.1/c1").second);
}

TEST(RequestStateTest, ResetClearsTheFlagsAndKeepsTheOptions) {
  RequestState s;
  s.SetHasInitRequest(true);
  s.SetRequiresFollowOnRequest(true);
  s.SetRequiresFollowOnReset(true);
  s.SetDeviceMonitorOptions(Opt("h", ""));
  s.Reset();
  EXPECT_FALSE(s.GetHasInitRequest());
  EXPECT_FALSE(s.GetRequiresFollowOnRequest());
  EXPECT_FALSE(s.GetRequiresFollowOnReset());
  EXPECT_TRUE(s.GetDeviceMonitorOptions("h/").second);
}

}  // namespace
}  // namespace collector::monitor::requeststate
