// The build's commit id and time stamp, fixed when the build is configured.
#pragma once

#include <string>

namespace internal::tolmver {

// The commit the program was built from ("unknown" outside a git checkout).
std::string Githash();
// When the build was configured, UTC, as "2006-01-02_15:04:05".
std::string Buildstamp();

}  // namespace internal::tolmver
