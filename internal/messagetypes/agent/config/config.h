// The collector's default IV text, sent unencrypted on the dispatch stream.
#pragma once

#include <string>

#include "library/record/record.h"

namespace internal::messagetypes::agent::config {

struct MsgAgentConfig {
  std::string Cipher;
  bool operator==(const MsgAgentConfig&) const = default;
  RECORD_FIELDS(MsgAgentConfig, FIELD(Cipher));
};

}  // namespace internal::messagetypes::agent::config
