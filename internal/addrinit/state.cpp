#include "internal/addrinit/state.h"

#include <mutex>
#include <shared_mutex>

namespace internal::addrinit::detail {
namespace {
std::shared_mutex mu;
State& Current() {
  static State s;
  return s;
}
}  // namespace

State Read() {
  std::shared_lock lock(mu);
  return Current();
}

void Write(State s) {
  std::unique_lock lock(mu);
  Current() = std::move(s);
}

}  // namespace internal::addrinit::detail
