// Pipes of owned descriptors.
#pragma once

#include "library/fd/fd.h"

namespace platform::process {

using Fd = library::fd::Fd;

// Both ends of a new pipe (close-on-exec); invalid ends when it could not be made (errno says
// why).
struct Pipe {
  Fd read;
  Fd write;
};
Pipe NewPipe();

}  // namespace platform::process
