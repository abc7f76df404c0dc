#include "library/clock/clock.h"

#include <atomic>
#include <ctime>
#include <map>
#include <utility>

namespace library::clock {

namespace internal {

struct TimerEntry {
  uint64_t id = 0;
  SteadyTime when;
  std::function<void()> fn;
  bool pending = false;
};

// Pending timers of one clock, ordered by due time and then by scheduling order. A real
// clock runs them when its alarm rings, on the process's watching thread, and the queue sets the
// alarm to its earliest timer; a fake clock runs them from Advance.
class TimerQueue {
 public:
  explicit TimerQueue(bool fake, SteadyTime fake_now = {}) : fake_(fake), fake_now_(fake_now) {}

  ~TimerQueue() { Shutdown(); }

  SteadyTime NowLocked() const { return fake_ ? fake_now_ : std::chrono::steady_clock::now(); }

  std::shared_ptr<TimerEntry> Add(Duration d, std::function<void()> fn) {
    auto entry = std::make_shared<TimerEntry>();
    entry->fn = std::move(fn);
    {
      std::lock_guard lk(mu_);
      entry->id = next_id_++;
      ScheduleLocked(*entry, entry, d);
    }
    return entry;
  }

  bool Stop(TimerEntry& e) {
    std::lock_guard lk(mu_);
    return CancelLocked(e);
  }

  bool Reset(const std::shared_ptr<TimerEntry>& e, Duration d) {
    std::lock_guard lk(mu_);
    const bool was = CancelLocked(*e);
    ScheduleLocked(*e, e, d);
    return was;
  }

  SteadyTime Now() {
    std::lock_guard lk(mu_);
    return NowLocked();
  }

  std::size_t Pending() {
    std::lock_guard lk(mu_);
    return pending_.size();
  }

  bool WaitForPending(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return pending_.size() >= n; });
  }

  // Fake clocks: fires everything due up to now + d, in due order.
  void Advance(Duration d) {
    std::unique_lock lk(mu_);
    const SteadyTime target = fake_now_ + (d.count() > 0 ? d : Duration::zero());
    for (;;) {
      auto it = pending_.begin();
      if (it == pending_.end() || it->first.first > target) break;
      if (it->first.first > fake_now_) fake_now_ = it->first.first;
      std::function<void()> fn = PopLocked(it);
      lk.unlock();
      if (fn) fn();
      lk.lock();
    }
    fake_now_ = target;
  }

  void Shutdown() {
    {
      std::lock_guard lk(mu_);
      shutdown_ = true;
    }
    cv_.notify_all();
  }

  // Real clocks: what sets the alarm to a time (null: no alarm, as after the clock's end).
  void SetAlarm(std::function<void(SteadyTime)> arm) {
    std::lock_guard lk(mu_);
    arm_ = std::move(arm);
    if (arm_ && !pending_.empty()) arm_(pending_.begin()->first.first);
  }

  // Real clocks, when the alarm rings: runs the timers that are due, in due order, then sets the
  // alarm to the next one.
  void RunDue() {
    std::unique_lock lk(mu_);
    while (!shutdown_) {
      auto it = pending_.begin();
      if (it == pending_.end()) return;
      if (it->first.first > std::chrono::steady_clock::now()) {
        if (arm_) arm_(it->first.first);
        return;
      }
      std::function<void()> fn = PopLocked(it);
      lk.unlock();
      if (fn) fn();
      lk.lock();
    }
  }

  static Timer MakeTimer(std::shared_ptr<TimerQueue> q, std::shared_ptr<TimerEntry> entry);

 private:
  void ScheduleLocked(TimerEntry& e, const std::shared_ptr<TimerEntry>& owner, Duration d) {
    e.when = NowLocked() + (d.count() > 0 ? d : Duration::zero());
    e.pending = true;
    const auto it = pending_.emplace(std::make_pair(e.when, e.id), owner).first;
    // Set under the lock, so that the alarm's last setting is always the earliest timer.
    if (arm_ && it == pending_.begin()) arm_(e.when);
    cv_.notify_all();
  }

  bool CancelLocked(TimerEntry& e) {
    if (!e.pending) return false;
    pending_.erase({e.when, e.id});
    e.pending = false;
    return true;
  }

  using Map = std::map<std::pair<SteadyTime, uint64_t>, std::shared_ptr<TimerEntry>>;

  std::function<void()> PopLocked(Map::iterator it) {
    std::shared_ptr<TimerEntry> e = std::move(it->second);
    pending_.erase(it);
    e->pending = false;
    return e->fn;  // a copy: Reset may run it again
  }

  const bool fake_;
  std::mutex mu_;
  std::condition_variable cv_;
  Map pending_;
  SteadyTime fake_now_;
  uint64_t next_id_ = 0;
  bool shutdown_ = false;
  std::function<void(SteadyTime)> arm_;
};

}  // namespace internal

struct Timer::Signal {
  std::mutex mu;
  std::condition_variable_any cv;
  bool fired = false;

  void Fire() {
    {
      std::lock_guard lk(mu);
      fired = true;
    }
    cv.notify_all();
  }
};

namespace {

std::atomic<Clock*> g_clock{nullptr};

}  // namespace

bool Timer::Stop() { return queue_ != nullptr && entry_ != nullptr && queue_->Stop(*entry_); }

bool Timer::Reset(Duration d) {
  if (queue_ == nullptr || entry_ == nullptr) return false;
  if (signal_ != nullptr) {
    std::lock_guard lk(signal_->mu);
    signal_->fired = false;
  }
  return queue_->Reset(entry_, d);
}

bool Timer::Wait(std::stop_token st) const {
  if (signal_ == nullptr) return false;
  std::unique_lock lk(signal_->mu);
  return signal_->cv.wait(lk, st, [&] { return signal_->fired; });
}

bool Timer::Fired() const {
  if (signal_ == nullptr) return false;
  std::lock_guard lk(signal_->mu);
  return signal_->fired;
}

Timer Clock::NewTimer(Duration d) {
  auto signal = std::make_shared<Timer::Signal>();
  Timer t = AfterFunc(d, [signal] { signal->Fire(); });
  t.signal_ = std::move(signal);
  return t;
}

// Handles share the queue with the clock, so one outliving its clock stays safe (it just
// never fires).
Timer internal::TimerQueue::MakeTimer(std::shared_ptr<TimerQueue> q,
                                      std::shared_ptr<TimerEntry> entry) {
  Timer t;
  t.queue_ = std::move(q);
  t.entry_ = std::move(entry);
  return t;
}

// ---- RealClock

RealClock::RealClock() : queue_(std::make_shared<internal::TimerQueue>(false)) {}

RealClock::~RealClock() {
  queue_->Shutdown();
  queue_->SetAlarm(nullptr);  // a ring in progress sets it no more
  std::lock_guard lock(alarm_mu_);
  alarm_.reset();
}

void RealClock::StartTimerTask() {
  std::lock_guard lock(alarm_mu_);
  if (alarm_) return;
  // The ring holds the queue weakly: timer handles may outlive the clock, the alarm may not.
  std::weak_ptr<internal::TimerQueue> weak = queue_;
  alarm_ = std::make_unique<library::runtime::watch::Alarm>([weak] {
    if (auto q = weak.lock()) q->RunDue();
  });
  queue_->SetAlarm([alarm = alarm_.get()](SteadyTime when) { alarm->Set(when); });
}

Time RealClock::Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Time::FromUnix(ts.tv_sec, ts.tv_nsec).Local();
}

SteadyTime RealClock::Steady() { return std::chrono::steady_clock::now(); }

bool RealClock::SleepFor(Duration d, std::stop_token st) {
  if (d.count() <= 0) return !st.stop_requested();
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  cv.wait_for(lk, st, d, [] { return false; });
  return !st.stop_requested();
}

Timer RealClock::AfterFunc(Duration d, std::function<void()> fn) {
  StartTimerTask();
  return internal::TimerQueue::MakeTimer(queue_, queue_->Add(d, std::move(fn)));
}

// ---- FakeClock

FakeClock::FakeClock(Time start)
    : start_(std::move(start)),
      base_(std::chrono::steady_clock::now()),
      queue_(std::make_shared<internal::TimerQueue>(true, base_)) {}

FakeClock::~FakeClock() = default;

Time FakeClock::Now() { return start_.Add(queue_->Now() - base_); }

SteadyTime FakeClock::Steady() { return queue_->Now(); }

bool FakeClock::SleepFor(Duration d, std::stop_token st) {
  if (d.count() <= 0) return !st.stop_requested();
  Timer t = NewTimer(d);
  if (t.Wait(st)) return true;
  t.Stop();
  return false;
}

Timer FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  return internal::TimerQueue::MakeTimer(queue_, queue_->Add(d, std::move(fn)));
}

void FakeClock::Advance(Duration d) {
  std::lock_guard lk(advance_mu_);
  queue_->Advance(d);
}

std::size_t FakeClock::Waiters() { return queue_->Pending(); }

bool FakeClock::BlockUntilWaiters(std::size_t n, std::chrono::milliseconds limit) {
  return queue_->WaitForPending(n, limit);
}

// ---- process clock

Clock& Real() {
  static RealClock* real = new RealClock();  // never destroyed: usable during exit
  return *real;
}

Clock& Default() {
  if (Clock* c = g_clock.load(std::memory_order_acquire)) return *c;
  return Real();
}

void SetDefault(Clock* c) { g_clock.store(c, std::memory_order_release); }

}  // namespace library::clock
