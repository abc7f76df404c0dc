#include "library/chans/core.h"

#include <algorithm>
#include <array>
#include <numeric>
#include <random>
#include <vector>

namespace library::chans::internal {
namespace {

// Holds up to kInline items in place, more on the heap: most selects have a few cases,
// and a plain channel operation has one.
template <class T, size_t kInline = 8>
class SmallList {
 public:
  explicit SmallList(size_t n) : n_(n) {
    if (n > kInline) heap_.resize(n);
  }
  T* begin() { return n_ > kInline ? heap_.data() : inline_.data(); }
  T* end() { return begin() + n_; }
  void resize_down(size_t n) { n_ = n; }

 private:
  size_t n_;
  std::array<T, kInline> inline_{};
  std::vector<T> heap_;
};

// Locks the channels of all cases in address order, each once, so that selects over
// the same channels never wait on each other in a cycle.
class LockAll {
 public:
  explicit LockAll(std::span<Case* const> cases) : mus_(cases.size()) {
    std::mutex** out = mus_.begin();
    for (Case* c : cases) *out++ = &c->ChannelMutex();
    std::sort(mus_.begin(), mus_.end(), std::less<>());
    mus_.resize_down(std::unique(mus_.begin(), mus_.end()) - mus_.begin());
    for (std::mutex* m : mus_) m->lock();
  }
  ~LockAll() {
    for (std::mutex** it = mus_.end(); it != mus_.begin();) (*--it)->unlock();
  }

 private:
  SmallList<std::mutex*> mus_;
};

}  // namespace

int Run(std::span<Case* const> cases, bool non_blocking, clock::Clock* clock,
        std::optional<clock::Duration> timeout, std::stop_token st) {
  const int n = static_cast<int>(cases.size());
  std::shared_ptr<Waiter> w;
  {
    LockAll locks(cases);
    // A random order keeps one ready channel from starving the others.
    SmallList<int> order(n);
    std::iota(order.begin(), order.end(), 0);
    if (n > 1) {
      thread_local std::minstd_rand rng{std::random_device{}()};
      std::shuffle(order.begin(), order.end(), rng);
    }
    for (int i : order) {
      if (cases[i]->TryLocked()) return i;
    }
    if (non_blocking) return kDefault;
    if (timeout && timeout->count() <= 0) return kTimedOut;
    if (st.stop_requested()) return kStop;
    // Shared with the timer callback, which may still run after this returns.
    w = std::make_shared<Waiter>();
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
