#include "collector/config/encrypt/encrypt.h"

#include <mutex>

namespace collector::config::encrypt {
namespace {

std::shared_ptr<const State> Initial() {
  return std::make_shared<const State>(State{std::string(kDefaultCipher), {}, nullptr});
}

std::mutex mu;
std::shared_ptr<const State>& Slot() {
  static std::shared_ptr<const State> state = Initial();
  return state;
}

// Replaces the state with one of the given texts and the context they make, in one step.
template <class Change>
void Update(Change change) {
  std::lock_guard lock(mu);
  State next = *Slot();
  change(next);
  next.ctx = library::encryption::NewEncryptContext(next.cipher, next.apikey);
  Slot() = std::make_shared<const State>(std::move(next));
}

}  // namespace

std::shared_ptr<const State> Current() {
  std::lock_guard lock(mu);
  return Slot();
}

std::shared_ptr<const EncryptContext> EncryptCtx() { return Current()->ctx; }
std::string cipher() { return Current()->cipher; }
std::string apikey() { return Current()->apikey; }

void SetAPIKey(std::string key) {
  Update([&](State& s) { s.apikey = std::move(key); });
}

void SetCipher(std::string iv) {
  Update([&](State& s) { s.cipher = std::move(iv); });
}

void Reset() {
  std::lock_guard lock(mu);
  Slot() = Initial();
}

}  // namespace collector::config::encrypt
