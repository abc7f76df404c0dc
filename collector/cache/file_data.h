// The cache of file results.
#pragma once

#include <string>

#include "collector/cache/cachekey/cachekey.h"
#include "collector/cache/typed.h"
#include "collector/data/data.h"

namespace collector::cache {

using FileDatabase =
    TypedCache<cachekey::FileCacheKey, data::FileData, cachekey::StringToFileCacheKey>;
using FileCache = FileDatabase;

inline constexpr CacheTexts kFileTexts = {
    .open = "could not open file db, %v",
    .getting = "failed getting file cache",
    .decoding = "failed file data decoding",
    .save = "failed save file data",
    .del = "failed delete file data",
    .encoding = "failed file data encoding",
};

inline FileDatabase::OpenResult NewFileCache(const std::string& path) {
  return FileDatabase::Open(path, kFileTexts);
}

}  // namespace collector::cache
