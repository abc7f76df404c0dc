// The cache of device validations waiting to run.
#pragma once

#include <string>

#include "collector/cache/typed.h"
#include "internal/messagetypes/dispatch/discovery/discovery.h"
#include "internal/messagetypes/pending/pending.h"  // the codec of secret texts

namespace collector::cache {

using ValidationDatabase =
    TypedCache<std::string, ::internal::messagetypes::dispatch::discovery::MsgDeviceValidation,
               TextKey>;
using ValidationCache = ValidationDatabase;

inline constexpr CacheTexts kValidationTexts = {
    .open = "could not open validation db, %v",
    .getting = "failed getting validation cache",
    .decoding = "failed validation data decoding",
    .save = "failed save validation data",
    .del = "failed delete validation data",
    .encoding = "failed validation data encoding",
};

inline ValidationDatabase::OpenResult NewValidationCache(const std::string& path) {
  return ValidationDatabase::Open(path, kValidationTexts);
}

}  // namespace collector::cache
