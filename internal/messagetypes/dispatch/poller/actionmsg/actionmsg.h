// Change and issue counts of a change source.
#pragma once

#include <cstdint>
#include <string>

#include "library/record/record.h"

namespace internal::messagetypes::dispatch::poller::actionmsg {

struct ConfigChangesIssues {
  int64_t ConfigChanges = 0;
  int64_t ConfigIssues = 0;
  std::string ConfigChangesLink;
  std::string ConfigIssuesLink;
  bool operator==(const ConfigChangesIssues&) const = default;
  RECORD_FIELDS(ConfigChangesIssues, FIELD(ConfigChanges), FIELD(ConfigIssues),
                FIELD(ConfigChangesLink), FIELD(ConfigIssuesLink));
};

}  // namespace internal::messagetypes::dispatch::poller::actionmsg
