// One validation in flight: the collector's request, how far it got and the id its results
// are reported under. A request is one shared record: the validation run, the result queue and
// the retry loop hold the same one, and each sees the status the others set.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/messagetypes/dispatch/discovery/discovery.h"
#include "library/clock/time.h"

namespace collector::discovery::validationrequest {

enum ValidationRequestStatus : int32_t {
  VRPending = 0,
  VRInProgress = 1,
  VRFailedRetry = 2,
  VRFailed = 3,
  VRSuccess = 4,
  VRCompleted = 5,
};

// "pending", "inprogress", "failedretry", "failed", "success", "completed"; "invalid status"
// for any other value.
std::string GetValidationRequestStatusString(ValidationRequestStatus status);

using MsgValidation = internal::messagetypes::dispatch::discovery::MsgValidation;

struct ValidationRequest {
  // Written by the run that owns the request and read by the retry loop, without a lock.
  std::atomic<ValidationRequestStatus> Status{VRPending};
  // One of the four validation messages ("platform", "file", "command", "reg").
  std::shared_ptr<MsgValidation> Msg;
  int64_t RetryAttempt = 0;
  std::string TestRequestID;
  // When the latest run of the request started.
  library::clock::Time ValidationStartAt;
};

// A pending request of the message, with retry attempt 0.
std::shared_ptr<ValidationRequest> NewValidationRequest(std::shared_ptr<MsgValidation> msg,
                                                        std::string test_request_id);

}  // namespace collector::discovery::validationrequest
