// The collector service type's own settings. Nothing in the agent fills them: the getters
// give empty texts and false there.
#pragma once

#include <string>

namespace collector::config {

struct CollectorConfig {
  std::string macAddress;
  std::string privateIP;
  std::string MergeID;
  bool CollectUsage = false;
};

// The collector's own private address, merge id and usage switch.
std::string GetIPAddress();
std::string GetMergeID();
bool GetCollectUsage();

// Replaces the settings (the collector service type's start-up and tests).
void SetCollector(CollectorConfig c);

}  // namespace collector::config
