#include "collector/discovery/validationrequest/validationrequest.h"

#include <gtest/gtest.h>

namespace collector::discovery::validationrequest {
namespace {

TEST(ValidationRequestTest, StatusTextsAndANewRequest) {
  const char* texts[] = {"pending", "inprogress", "failedretry", "failed", "success", "completed"};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(GetValidationRequestStatusString(static_cast<ValidationRequestStatus>(i)), texts[i]);
  }
  EXPECT_EQ(GetValidationRequestStatusString(static_cast<ValidationRequestStatus>(7)),
            "invalid status");
  EXPECT_EQ(GetValidationRequestStatusString(static_cast<ValidationRequestStatus>(-1)),
            "invalid status");

  auto msg = std::make_shared<internal::messagetypes::dispatch::discovery::MsgFileValidation>();
  auto r = NewValidationRequest(msg, "t-1");
  EXPECT_EQ(r->Status, VRPending);
  EXPECT_EQ(r->Msg, msg);
  EXPECT_EQ(r->RetryAttempt, 0);
  EXPECT_EQ(r->TestRequestID, "t-1");
}

}  // namespace
}  // namespace collector::discovery::validationrequest
