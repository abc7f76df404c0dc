// What the error of a worker's abort report says about its validation run.
//
// The report reaches the run as the text of its error (the text the collector is sent too), and
// the run's outcome follows from what that text says, whoever raised it: a command's or a
// connection's time limit, the classifier, the merge-id lock. This is the one place that reads
// it; the runs test the kind it gives.
#pragma once

#include <string_view>

#include "library/errors/errors.h"

namespace collector::discovery {

// The error's text holds "timeout".
const library::errors::ErrMsg& ErrAbortTimeout();
// The error's text holds "unknown device classification".
const library::errors::ErrMsg& ErrUnknownClassification();
// The error's text holds "duplicate mergeid in progress".
const library::errors::ErrMsg& ErrDuplicateMergeID();

// The first of those kinds, in that order, that the text shows; null for none.
[[nodiscard]] library::errors::ErrMsg AbortKind(std::string_view err);

}  // namespace collector::discovery
