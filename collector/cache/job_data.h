// The cache of scheduled jobs.
#pragma once

#include <string>

#include "collector/cache/typed.h"
#include "collector/executor/executorjob/executorjob.h"
#include "internal/messagetypes/pending/pending.h"  // the codec of secret texts

namespace collector::cache {

using JobDatabase = TypedCache<std::string, executor::executorjob::RepeatJob, TextKey>;
using JobCache = JobDatabase;

inline constexpr CacheTexts kJobTexts = {
    .open = "could not open job db, %v",
    .getting = "failed getting job cache",
    .decoding = "failed job data decoding",
    .save = "failed save job data",
    .del = "failed delete job data",
    .encoding = "failed job data encoding",
};

inline JobDatabase::OpenResult NewJobCache(const std::string& path) {
  return JobDatabase::Open(path, kJobTexts);
}

}  // namespace collector::cache
