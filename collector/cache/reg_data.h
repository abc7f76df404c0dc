// The cache of registry results.
#pragma once

#include <string>

#include "collector/cache/cachekey/cachekey.h"
#include "collector/cache/typed.h"
#include "collector/data/data.h"

namespace collector::cache {

using RegDatabase = TypedCache<cachekey::RegCacheKey, data::RegData, cachekey::StringToRegCacheKey>;
using RegCache = RegDatabase;

inline constexpr CacheTexts kRegTexts = {
    .open = "could not open reg db, %v",
    .getting = "failed getting reg cache",
    .decoding = "failed reg data decoding",
    .save = "failed save reg data",
    .del = "failed delete reg data",
    .encoding = "failed reg data encoding",
};

inline RegDatabase::OpenResult NewRegCache(const std::string& path) {
  return RegDatabase::Open(path, kRegTexts);
}

}  // namespace collector::cache
