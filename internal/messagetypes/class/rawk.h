// The output extractor that classifier commands and collection steps carry.
#pragma once

#if __has_include("library/rawk/rawk_types.h")
#include "library/rawk/rawk_types.h"
namespace internal::messagetypes::class_ {
using library::rawk::Rawk;
}  // namespace internal::messagetypes::class_
#else
#include "library/record/record.h"
namespace internal::messagetypes::class_ {
// Stand-in until library/rawk lands; replaced by its record of the same name.
struct Rawk {
  bool operator==(const Rawk&) const = default;
  RECORD_FIELDS(Rawk);
};
}  // namespace internal::messagetypes::class_
#endif
