// Alarms on a host without descriptors to watch: one thread waits for the earliest point set and
// rings what has come, while any alarm is set.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "library/runtime/watch/watch.h"
#include "library/runtime/watch/watcher.h"

namespace library::runtime::watch {

using SteadyTime = std::chrono::steady_clock::time_point;

struct Alarm::State {
  std::function<void()> ring;
  std::optional<SteadyTime> when;  // under the ringer's lock
};

namespace {

class Ringer {
 public:
  static Ringer& Get() {
    static Ringer r;  // its destructor ends and joins the thread at exit
    return r;
  }

  ~Ringer() {
    thread_.Stop(mu_, [this] { cv_.notify_all(); });
  }

  void Set(const std::shared_ptr<Alarm::State>& s, std::optional<SteadyTime> when) {
    {
      std::lock_guard lock(mu_);
      s->when = when;
      if (when) {
        set_.insert(s);
      } else {
        set_.erase(s);
      }
      if (!set_.empty() && !running_) {
        running_ = true;
        thread_.Start([this](std::stop_token st) { Run(st); });
      }
    }
    cv_.notify_all();
  }

 private:
  void Run(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (set_.empty()) break;  // a later Set starts another thread
      std::optional<SteadyTime> first;
      for (const auto& s : set_) {
        if (!first || *s->when < *first) first = *s->when;
      }
      if (*first > std::chrono::steady_clock::now()) {
        cv_.wait_until(lock, *first);
        continue;
      }
      std::vector<std::shared_ptr<Alarm::State>> due;
      const SteadyTime now = std::chrono::steady_clock::now();
      for (auto it = set_.begin(); it != set_.end();) {
        if (*(*it)->when <= now) {
          (*it)->when.reset();
          due.push_back(*it);
          it = set_.erase(it);
        } else {
          ++it;
        }
      }
      lock.unlock();
      for (auto& s : due) s->ring();
      lock.lock();
    }
    running_ = false;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::shared_ptr<Alarm::State>> set_;
  bool running_ = false;
  detail::DemandThread thread_;
};

}  // namespace

Alarm::Alarm(std::function<void()> ring) : s_(std::make_shared<State>()) {
  s_->ring = std::move(ring);
}

Alarm::~Alarm() { Ringer::Get().Set(s_, std::nullopt); }

void Alarm::Set(SteadyTime when) { Ringer::Get().Set(s_, when); }

}  // namespace library::runtime::watch
