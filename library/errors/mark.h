// A condition callers test for, raised with a text of its own.
//
//   return errors::Mark(errors::Errorf("connection error - timedout:%v", t), ErrLoginConnection());
//   ...
//   if (errors::Is(err, ErrLoginConnection())) retry();
#pragma once

#include "library/errors/errors.h"

namespace library::errors {

// err, which now also Is kind: its text, user text, level and sites stay as they are, and it
// still Is what it was. It is err itself, changed, unless err is a sentinel, which is never
// changed: then a new value of the same. Meant for an error just made; null for null.
[[nodiscard]] ErrMsg Mark(const ErrMsg& err, const PlainErr& kind);

}  // namespace library::errors
