// The cache invalidation request of the dispatch stream.
#pragma once

#include <string>

#include "collector/cache/cachekey/cachekey.h"
#include "library/record/record.h"

namespace internal::messagetypes::dispatch::cache {

struct MsgInvalidateCache {
  collector::cache::cachekey::SDBucketCacheKey SDBucketCacheKey;
  std::string CacheType;
  std::string DeviceProtocol;

  // The persisted key of the entry to remove: address#container#name#owner#resource for
  // "cmd", "reg" and "file", the DNS key for "dns", else empty.
  std::string GetPersistKey() const {
    const auto& b = SDBucketCacheKey.SDBucketKey;
    const auto& k = SDBucketCacheKey.SDCacheKey;
    if (CacheType == "cmd" || CacheType == "reg" || CacheType == "file") {
      return b.Address + "#" + b.ContainerID + "#" + k.Name + "#" + k.Owner + "#" + k.Resource;
    }
    if (CacheType == "dns") return SDBucketCacheKey.DNSCacheKey;
    return {};
  }

  RECORD_FIELDS(MsgInvalidateCache, EMBED(SDBucketCacheKey), FIELD(CacheType),
                FIELD(DeviceProtocol));
};

}  // namespace internal::messagetypes::dispatch::cache
