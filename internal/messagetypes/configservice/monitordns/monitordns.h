// A watched DNS name.
#pragma once

#include <string>
#include <vector>

#include "library/clock/time.h"
#include "library/record/record.h"

namespace internal::messagetypes::configservice::monitordns {

struct MonitorDNS {
  std::string DNSName;
  bool Disabled = false;
  std::vector<std::string> References;
  std::string CollectorID;
  bool operator==(const MonitorDNS&) const = default;
  RECORD_FIELDS(MonitorDNS, FIELD(DNSName), FIELD(Disabled), FIELD(References), FIELD(CollectorID));
};

struct MonitorDNSConfig {
  monitordns::MonitorDNS MonitorDNS;
  std::string MonitorID;
  library::clock::Time UpdatedAt;
  library::clock::Time StartAt;

  // The fields of the embedded record.
  const std::string& DNSName() const { return MonitorDNS.DNSName; }

  bool operator==(const MonitorDNSConfig&) const = default;
  RECORD_FIELDS(MonitorDNSConfig, EMBED(MonitorDNS), FIELD(MonitorID), FIELD(UpdatedAt),
                FIELD(StartAt));
};

}  // namespace internal::messagetypes::configservice::monitordns
