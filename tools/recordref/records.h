// The records of the data model filled for the exchange with the reference program, with the
// values ref/records.go builds.
#pragma once

#include "internal/messagetypes/changeservice/changedata.h"
#include "internal/messagetypes/changeservice/validation.h"
#include "internal/messagetypes/configservice/configservice.h"
#include "internal/messagetypes/dispatch/discovery/discovery.h"

namespace tools::recordref {

internal::messagetypes::changeservice::ChangeDataResult RealChangeResultValue();
internal::messagetypes::configservice::MonitorConfigResponse RealConfigResponseValue();
internal::messagetypes::dispatch::discovery::MsgDeviceValidation DeviceValidationValue();
internal::messagetypes::changeservice::DeviceValidationResult ValidationResultValue();

}  // namespace tools::recordref
