// The host layer on Linux.
#pragma once

#include <memory>

#include "platform/platform.h"

namespace platform {

std::shared_ptr<HostIF> NewLinuxHost();

}  // namespace platform
