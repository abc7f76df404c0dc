#include "library/chans/core.h"

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

namespace library::chans::internal {
namespace {

class LockAll {
 public:
  explicit LockAll(std::span<Case* const> cases) {
    for (Case* c : cases) mus_.push_back(&c->ChannelMutex());
    std::sort(mus_.begin(), mus_.end(), std::less<>());
    mus_.erase(std::unique(mus_.begin(), mus_.end()), mus_.end());
    for (std::mutex* m : mus_) m->lock();
  }
  ~LockAll() { Unlock(); }
  void Unlock() {
    for (auto it = mus_.rbegin(); it != mus_.rend(); ++it) (*it)->unlock();
    mus_.clear();
  }

 private:
  std::vector<std::mutex*> mus_;
};

}  // namespace

int Run(std::span<Case* const> cases, bool non_blocking, clock::Clock* clock,
        std::optional<clock::Duration> timeout, std::stop_token st) {
  const int n = static_cast<int>(cases.size());
  auto w = std::make_shared<Waiter>();
  {
    LockAll locks(cases);
    // A random order keeps one ready channel from starving the others.
    thread_local std::minstd_rand rng{std::random_device{}()};
    std::vector<int> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), rng);
    for (int i : order) {
      if (cases[i]->TryLocked()) return i;
    }
    if (non_blocking) return kDefault;
    if (timeout && timeout->count() <= 0) return kTimedOut;
    if (st.stop_requested()) return kStop;
    for (int i = 0; i < n; ++i) cases[i]->EnqueueLocked(w, i);
  }
  clock::Timer timer;
  if (timeout) {
    timer = clock->AfterFunc(*timeout, [w] {
      if (w->Claim(kTimedOut)) w->Wake();
    });
  }
  {
    std::stop_callback on_stop(st, [&w] {
      if (w->Claim(kStop)) w->Wake();
    });
    std::unique_lock lk(w->mu);
    w->cv.wait(lk, [&] { return w->done; });
  }
  timer.Stop();
  for (Case* c : cases) c->Dequeue(w.get());
  return w->fired.load(std::memory_order_acquire);
}

}  // namespace library::chans::internal
