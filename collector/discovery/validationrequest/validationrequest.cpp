#include "collector/discovery/validationrequest/validationrequest.h"

#include <utility>

namespace collector::discovery::validationrequest {

std::string GetValidationRequestStatusString(ValidationRequestStatus status) {
  switch (status) {
    case VRPending:
      return "pending";
    case VRInProgress:
      return "inprogress";
    case VRFailedRetry:
      return "failedretry";
    case VRFailed:
      return "failed";
    case VRSuccess:
      return "success";
    case VRCompleted:
      return "completed";
  }
  return "invalid status";
}

std::shared_ptr<ValidationRequest> NewValidationRequest(std::shared_ptr<MsgValidation> msg,
                                                        std::string test_request_id) {
  auto r = std::make_shared<ValidationRequest>();
  r->Msg = std::move(msg);
  r->TestRequestID = std::move(test_request_id);
  return r;
}

}  // namespace collector::discovery::validationrequest
