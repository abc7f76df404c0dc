// What a client's failures are, for the callers that tell them apart.
#pragma once

#include "library/errors/errors.h"

namespace collector::client::connclient {

// A command that ended without its exit status ("ExitMissingError"): the output may still be
// whole. The option IgnoreExitMissingError makes it no error.
const library::errors::ErrMsg& ErrExitMissing();

}  // namespace collector::client::connclient
