#include "library/ratelimit/sometimes.h"

namespace library::ratelimit {

bool Sometimes::Do(const std::function<void()>& f) {
  std::lock_guard lock(mu_);
  const clock::SteadyTime now = (clock_ != nullptr ? *clock_ : clock::Default()).Steady();
  if (ran_ && now - last_ < interval_) return false;
  ran_ = true;
  last_ = now;
  f();
  return true;
}

void Sometimes::Reset() {
  std::lock_guard lock(mu_);
  ran_ = false;
}

}  // namespace library::ratelimit
