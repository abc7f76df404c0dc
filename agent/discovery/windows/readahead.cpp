#include "agent/discovery/windows/readahead.h"

namespace agent::discovery::windows {

bool HungReads::Has(const std::string& path) const {
  std::lock_guard lock(mu_);
  return !paths_.empty() && paths_.count(path) > 0;
}

std::size_t HungReads::Count() const {
  std::lock_guard lock(mu_);
  return paths_.size();
}

void HungReads::Add(const std::string& path) {
  std::lock_guard lock(mu_);
  paths_.insert(path);
}

void HungReads::Remove(const std::string& path) {
  std::lock_guard lock(mu_);
  if (auto it = paths_.find(path); it != paths_.end()) paths_.erase(it);
}

}  // namespace agent::discovery::windows
