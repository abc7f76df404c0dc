#include "collector/discovery/validationlist/validationlist.h"

#include <gtest/gtest.h>

namespace collector::discovery::validationlist {
namespace {

namespace vr = validationrequest;
namespace mt = internal::messagetypes;

MsgDeviceValidation Msg(const std::string& addr) {
  MsgDeviceValidation m;
  m.ValidationDevice.Device = std::make_shared<mt::device::DeviceConfig>();
  m.ValidationDevice.Device->Addr = addr;
  return m;
}

class ValidationListTest : public ::testing::Test {
 protected:
  ValidationListType list_{
      {[this](const MsgDeviceValidation& m) { saved_.push_back(m.ValidationDevice.Device->Addr); },
       [this](const std::string& k) { removed_.push_back(k); }}};
  std::vector<std::string> saved_;
  std::vector<std::string> removed_;
};

TEST_F(ValidationListTest, SpreadEntriesAreTakenOnceAndFinishedByDelete) {
  EXPECT_EQ(list_.GetNextBurst(), nullptr);
  list_.InitSpread({Msg("10.0.0.1"), Msg("10.0.0.2"), Msg("10.0.0.1")});
  EXPECT_EQ(saved_, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.1"}));
  // The second record of a key replaces the first; the pending count counts both.
  EXPECT_EQ(list_.SpreadKeys(), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(list_.PendingSpread(), 3);

  auto a = list_.GetNextSpread();
  auto b = list_.GetNextSpread();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a, b);
  EXPECT_EQ(a->Status.load(), vr::VRInProgress);
  EXPECT_FALSE(a->TestRequestID.empty());
  // One count is left over, with nothing pending behind it.
  EXPECT_EQ(list_.PendingSpread(), 1);
  EXPECT_EQ(list_.GetNextSpread(), nullptr);
  EXPECT_EQ(list_.InProgress(), 2);

  // A running request is not finished.
  list_.Delete(a);
  EXPECT_EQ(list_.InProgress(), 2);
  EXPECT_TRUE(removed_.empty());

  a->Status = vr::VRSuccess;
  list_.Delete(a);
  EXPECT_EQ(a->Status.load(), vr::VRCompleted);
  EXPECT_EQ(list_.InProgress(), 1);
  EXPECT_EQ(removed_, (std::vector<std::string>{"10.0.0.1"}));
  // Twice: the counter goes down again, nothing more is removed.
  list_.Delete(a);
  EXPECT_EQ(list_.InProgress(), 0);
  EXPECT_EQ(removed_.size(), 1u);
}

TEST_F(ValidationListTest, CheckRetryTakesOnlyAFailedRetry) {
  auto req = vr::NewValidationRequest(std::make_shared<MsgDeviceValidation>(Msg("h")), "t");
  req->Status = vr::VRCompleted;
  EXPECT_FALSE(list_.CheckRetry(req));
  EXPECT_EQ(req->Status.load(), vr::VRCompleted);
  req->Status = vr::VRFailedRetry;
  EXPECT_TRUE(list_.CheckRetry(req));
  EXPECT_EQ(req->Status.load(), vr::VRInProgress);
}

TEST(ValidationListKeyTest, KeyIsTheDeviceKey) {
  auto m = Msg("10.1.1.1");
  m.ValidationDevice.Device->CollectorID = "c";
  m.ValidationDevice.Device->ContainerID = "k";
  EXPECT_EQ(GetKey(m), "10.1.1.1#c#k");
  m.ValidationDevice.Device->CollectorID.clear();
  EXPECT_EQ(GetKey(m), "10.1.1.1");
}

}  // namespace
}  // namespace collector::discovery::validationlist
