#include "collector/config/collector.h"

#include <mutex>

namespace collector::config {
namespace {

std::mutex mu;
CollectorConfig& Collector() {
  static CollectorConfig* c = new CollectorConfig();  // lives to the end of the process
  return *c;
}

}  // namespace

std::string GetIPAddress() {
  std::lock_guard lock(mu);
  return Collector().privateIP;
}

std::string GetMergeID() {
  std::lock_guard lock(mu);
  return Collector().MergeID;
}

bool GetCollectUsage() {
  std::lock_guard lock(mu);
  return Collector().CollectUsage;
}

void SetCollector(CollectorConfig c) {
  std::lock_guard lock(mu);
  Collector() = std::move(c);
}

}  // namespace collector::config
