// The validation results as the agent submits them: an empty record of the validation's type
// stands in for a result that a failed validation never made, and the common fields are filled
// from the validation's device.
#pragma once

#include <memory>
#include <string>

#include "internal/messagetypes/changeservice/validation.h"
#include "internal/messagetypes/dispatch/discovery/discovery.h"
#include "library/clock/clock.h"
#include "library/clock/time.h"
#include "library/errors/errors.h"

namespace agent::dispatch {

using internal::messagetypes::changeservice::ValidationResult;
using internal::messagetypes::dispatch::discovery::ValidationDevice;
using internal::messagetypes::dispatch::discovery::options::MsgDeviceValidationOptions;

using internal::messagetypes::changeservice::ForValidationType;
using internal::messagetypes::changeservice::NewValidationResult;

struct [[nodiscard]] ResultOrError {
  std::shared_ptr<ValidationResult> result;
  library::errors::ErrMsg err;
};
// result when there is one, else an empty record of the type; a type without a record gives
// the error "invalid validation type: <type>\n".
ResultOrError ResultOrEmpty(const std::string& validation_type,
                            std::shared_ptr<ValidationResult> result);

// Fills the fields every result carries: times, status and detail ("ok" on success), the
// credential's access id when the device has a credential, the device's ids and addresses,
// device type "serveros" and protocol "agent" whatever the device says, the test request id
// and the options. device may be null. The duration runs from start to now on clk.
void FillValidationResult(ValidationResult& r, bool ok, const std::string& status_detail,
                          const library::clock::Time& start, const ValidationDevice* device,
                          const std::string& test_request_id,
                          const MsgDeviceValidationOptions& options, library::clock::Clock& clk);

}  // namespace agent::dispatch
