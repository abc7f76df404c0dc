// How the collector service polls an external change source.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/messagetypes/pending/pending.h"
#include "library/clock/time.h"
#include "library/record/record.h"

namespace internal::messagetypes::pollerconfig {

struct PollerConfig {
  std::string PollerType;
  library::clock::Time ConfigUpdatedAt;
  library::clock::Duration PollingInterval{0};
  std::string Username;
  pending::EncryptedString Password;
  std::string URL;
  std::vector<std::string> FetchFields;
  int64_t BatchSize = 0;
  RECORD_FIELDS(PollerConfig, FIELD(PollerType), FIELD(ConfigUpdatedAt), FIELD(PollingInterval),
                FIELD(Username), FIELD(Password), FIELD(URL), FIELD(FetchFields), FIELD(BatchSize));
};

}  // namespace internal::messagetypes::pollerconfig
