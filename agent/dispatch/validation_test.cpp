#include "agent/dispatch/validation.h"

#include <gtest/gtest.h>

#include "library/clock/clock.h"

namespace agent::dispatch {
namespace {

namespace changeservice = internal::messagetypes::changeservice;
using namespace std::chrono_literals;

// A failed validation that made no result still submits one: an empty record of its type.
TEST(ResultOrEmptyTest, EmptyRecordOfTheTypeOrInvalidType) {
  struct Case {
    std::string type;
    bool (*is)(const ValidationResult*);
  };
  const Case cases[] = {
      {"reg",
       [](const ValidationResult* r) {
         return dynamic_cast<const changeservice::RegValidationResult*>(r) != nullptr;
       }},
      {"file",
       [](const ValidationResult* r) {
         return dynamic_cast<const changeservice::FileValidationResult*>(r) != nullptr;
       }},
      {"command",
       [](const ValidationResult* r) {
         return dynamic_cast<const changeservice::CommandValidationResult*>(r) != nullptr;
       }},
      {"platform",
       [](const ValidationResult* r) {
         return dynamic_cast<const changeservice::DeviceValidationResult*>(r) != nullptr;
       }},
  };
  for (const auto& c : cases) {
    auto [r, err] = ResultOrEmpty(c.type, nullptr);
    ASSERT_EQ(err, nullptr) << c.type;
    EXPECT_TRUE(c.is(r.get())) << c.type;
    EXPECT_FALSE(r->GetStatus());
  }
  for (std::string bad : {"Reg", "dns", ""}) {
    auto [r, err] = ResultOrEmpty(bad, nullptr);
    EXPECT_EQ(r, nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Error(), "invalid validation type: " + bad + "\n");
  }
  auto given = std::make_shared<changeservice::FileValidationResult>();
  EXPECT_EQ(ResultOrEmpty("dns", given).result, given) << "a given result is kept";
}

TEST(FillValidationResultTest, AgentDeviceFieldsAndCredential) {
  library::clock::FakeClock clock;
  auto start = clock.Now();
  clock.Advance(1500ms);

  ValidationDevice vd;
  vd.Device = std::make_shared<internal::messagetypes::device::DeviceConfig>();
  vd.Device->DeviceID = "dev-1";
  vd.Device->Host = "host.example";
  vd.Device->UnamangedDeviceID = "u-1";
  vd.Device->Addr = "10.0.0.5";
  vd.Device->ContainerID = "c-1";
  vd.ManualAccessID = true;
  MsgDeviceValidationOptions opts;

  changeservice::DeviceValidationResult failed;
  failed.DeviceType = "router";
  FillValidationResult(failed, false, "no valid access credentials", start, &vd, "tr-1", opts,
                       clock);
  EXPECT_FALSE(failed.Status);
  EXPECT_EQ(failed.StatusDetail, "no valid access credentials");
  EXPECT_EQ(failed.Duration, 1500ms);
  EXPECT_EQ(failed.DeviceType, "serveros");
  EXPECT_EQ(failed.DeviceProtocol, "agent");
  EXPECT_EQ(failed.DeviceID, "dev-1");
  EXPECT_EQ(failed.UnmanagedDeviceID, "u-1");
  EXPECT_EQ(failed.DeviceAddr, "10.0.0.5");
  EXPECT_EQ(failed.ContainerID, "c-1");
  EXPECT_EQ(failed.TestRequestID, "tr-1");
  EXPECT_EQ(failed.AccessID, "") << "no credential: no access id";
  EXPECT_FALSE(failed.ManualAccessID);

  vd.Access = std::make_shared<internal::messagetypes::access::AccessConfig>();
  vd.Access->AccessID = "acc-9";
  changeservice::FileValidationResult ok;
  FillValidationResult(ok, true, "ignored", start, &vd, "tr-2", opts, clock);
  EXPECT_TRUE(ok.Status);
  EXPECT_EQ(ok.StatusDetail, "ok");
  EXPECT_EQ(ok.AccessID, "acc-9");
  EXPECT_TRUE(ok.ManualAccessID);

  changeservice::RegValidationResult bare;
  FillValidationResult(bare, false, "x", start, nullptr, "", opts, clock);  // no device: no crash
  EXPECT_EQ(bare.DeviceType, "serveros");
}

}  // namespace
}  // namespace agent::dispatch
