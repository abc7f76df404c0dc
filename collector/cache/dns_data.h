// The cache of DNS results.
#pragma once

#include <string>

#include "collector/cache/typed.h"
#include "collector/data/data.h"

namespace collector::cache {

using DNSDatabase = TypedCache<std::string, data::DNSData, TextKey>;
using DNSCache = DNSDatabase;

inline constexpr CacheTexts kDNSTexts = {
    .open = "could not open DNS db, %v",
    .getting = "failed getting DNS cache",
    .decoding = "failed dns data decoding",
    .save = "failed save DNS data",
    .del = "failed delete DNS data",
    .encoding = "failed dns data encoding",
};

inline DNSDatabase::OpenResult NewDNSCache(const std::string& path) {
  return DNSDatabase::Open(path, kDNSTexts);
}

}  // namespace collector::cache
