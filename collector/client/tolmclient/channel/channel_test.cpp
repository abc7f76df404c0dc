#include "collector/client/tolmclient/channel/channel.h"

#include <gtest/gtest.h>

namespace collector::client::tolmclient::channel {
namespace {

TEST(DeviceStatusChanTest, AFullQueueDropsAndCountsWithoutWaiting) {
  for (std::size_t i = 0; i < kDeviceStatusCapacity; ++i) {
    ASSERT_TRUE(OfferDeviceStatus({"d" + std::to_string(i), "validating"}));
  }
  EXPECT_EQ(DroppedDeviceStatuses(), 0u);
  // The 10,001st returns at once.
  EXPECT_FALSE(OfferDeviceStatus({"late", "validating"}));
  EXPECT_EQ(DroppedDeviceStatuses(), 1u);
  auto first = DeviceStatusChan().TryReceive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->DeviceID, "d0");
  EXPECT_TRUE(OfferDeviceStatus({"again", "validating"}));
}

}  // namespace
}  // namespace collector::client::tolmclient::channel
