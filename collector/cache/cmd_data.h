// The cache of command results.
#pragma once

#include <string>

#include "collector/cache/cachekey/cachekey.h"
#include "collector/cache/typed.h"
#include "collector/data/data.h"

namespace collector::cache {

using CmdDatabase =
    TypedCache<cachekey::CmdCacheKey, data::CommandData, cachekey::StringToCmdCacheKey>;
using CmdCache = CmdDatabase;

inline constexpr CacheTexts kCmdTexts = {
    .open = "could not open cmd db, %v",
    .getting = "failed getting cmd cache",
    .decoding = "failed cmd data decoding",
    .save = "failed save cmd data",
    .del = "failed delete cmd data",
    .encoding = "failed cmd data encoding",
};

inline CmdDatabase::OpenResult NewCmdCache(const std::string& path) {
  return CmdDatabase::Open(path, kCmdTexts);
}

}  // namespace collector::cache
