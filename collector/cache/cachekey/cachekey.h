// Keys under which results of monitored items are stored, compared and removed.
#pragma once

#include <compare>
#include <string>
#include <string_view>

#include "collector/cache/bucketkey/bucketkey.h"
#include "library/record/record.h"

namespace collector::cache::cachekey {

// One item of a service on a device.
struct SDCacheKey {
  std::string Name;
  std::string Owner;
  std::string Resource;

  // Name "#" Owner "#" Resource.
  std::string String() const { return Name + "#" + Owner + "#" + Resource; }

  auto operator<=>(const SDCacheKey&) const = default;
  RECORD_FIELDS(SDCacheKey, FIELD(Name), FIELD(Owner), FIELD(Resource));
};

// Reads back the text of String(): split at the first two "#", so that a resource holding "#"
// (a command line with a comment, say) keeps its own. Fewer than two "#" give the empty key.
SDCacheKey StringToSDCacheKey(std::string_view text);

// The typed keys of the per-device result maps.
#define COLLECTOR_CACHE_TYPED_KEY(Type)                                                      \
  struct Type {                                                                              \
    cachekey::SDCacheKey SDCacheKey;                                                         \
    std::string String() const { return SDCacheKey.String(); }                               \
    auto operator<=>(const Type&) const = default;                                           \
    RECORD_FIELDS(Type, EMBED(SDCacheKey));                                                  \
  };                                                                                         \
  inline Type Get##Type(std::string_view name, std::string_view owner,                       \
                        std::string_view resource) {                                         \
    return Type{                                                                             \
        cachekey::SDCacheKey{std::string(name), std::string(owner), std::string(resource)}}; \
  }                                                                                          \
  inline Type StringTo##Type(std::string_view text) { return Type{StringToSDCacheKey(text)}; }

COLLECTOR_CACHE_TYPED_KEY(FileCacheKey)
COLLECTOR_CACHE_TYPED_KEY(CmdCacheKey)
COLLECTOR_CACHE_TYPED_KEY(RegCacheKey)
#undef COLLECTOR_CACHE_TYPED_KEY

// Names one cached result for removal.
struct SDBucketCacheKey {
  bucketkey::SDBucketKey SDBucketKey;
  cachekey::SDCacheKey SDCacheKey;
  std::string DNSCacheKey;

  std::string GetBucketKey() const { return SDBucketKey.GetBucketKey(); }
  std::string String() const { return SDCacheKey.String(); }

  bool operator==(const SDBucketCacheKey&) const = default;
  RECORD_FIELDS(SDBucketCacheKey, EMBED(SDBucketKey), EMBED(SDCacheKey), FIELD(DNSCacheKey));
};

}  // namespace collector::cache::cachekey
