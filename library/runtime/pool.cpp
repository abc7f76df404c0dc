#include "library/runtime/pool.h"

#include <limits>

#include "library/chans/select.h"

namespace library::runtime {

Pool::Pool(std::size_t workers, std::size_t capacity, clock::Duration idle, clock::Clock* clk)
    : max_workers_(workers == 0 ? 1 : workers),
      idle_time_(idle),
      clock_(clk),
      queue_(capacity == 0 ? 1 : capacity),
      posted_(std::numeric_limits<std::size_t>::max()) {}

Pool::~Pool() { Close(); }

chans::Status Pool::Submit(Task fn, std::stop_token st) {
  Adding();
  const chans::Status s = queue_.Send(std::move(fn), std::move(st));
  return Added(s, queue_.Size());
}

chans::Status Pool::TrySubmit(Task fn) {
  Adding();
  const chans::Status s = queue_.TrySend(std::move(fn));
  return Added(s, queue_.Size());
}

chans::Status Pool::Post(Task fn) {
  Adding();
  return Added(posted_.TrySend(std::move(fn)), 0);
}

chans::Status Pool::Added(chans::Status s, std::size_t size) {
  if (s != chans::Status::kOk) {
    pending_.fetch_sub(1);
    return s;
  }
  for (std::size_t peak = peak_.load(); size > peak && !peak_.compare_exchange_weak(peak, size);) {
  }
  // Every waiting task needs a worker of its own: an idle one, or one just started, takes it.
  // A worker counts itself out of both before it counts a task it took out of pending_, so that
  // a task is never left to a worker that has taken another. (A worker that is between two tasks
  // counts in neither: one more may then start than the moment needs.)
  if (pending_.load() <= idle_.load() + starting_.load()) return s;
  std::vector<std::unique_ptr<Worker>> ended;  // joined below, outside the lock
  {
    std::lock_guard lock(mu_);
    if (closed_ || running_ >= max_workers_) return s;
    std::erase_if(threads_, [&ended](std::unique_ptr<Worker>& w) {
      if (!w->ended) return false;
      ended.push_back(std::move(w));
      return true;
    });
    auto w = std::make_unique<Worker>();
    Worker* raw = w.get();
    ++running_;
    starting_.fetch_add(1);
    w->thread = std::jthread([this, raw] { Work(stop_.get_token(), raw); });
    threads_.push_back(std::move(w));
  }
  for (auto& w : ended) w->thread.join();
  return s;
}

std::size_t Pool::workers() {
  std::lock_guard lock(mu_);
  return running_;
}

void Pool::Work(std::stop_token st, Worker* self) {
  bool starting = true;
  auto started = [&] {
    if (starting) starting_.fetch_sub(1);
    starting = false;
  };
  while (!st.stop_requested()) {
    Task task;
    auto posted = posted_.TryReceive();
    if (posted) {
      task = std::move(*posted);
    } else if (auto queued = queue_.TryReceive()) {
      task = std::move(*queued);
    } else {
      if (posted.status == chans::Status::kClosed && queued.status == chans::Status::kClosed) break;
      auto take = [&task](std::optional<Task> t) {
        if (t) task = std::move(*t);
      };
      bool timed_out = false;
      ++idle_;
      started();
      chans::Select sel;
      sel.Recv(posted_, take).Recv(queue_, take).OnStop(st);
      if (idle_time_ > clock::Duration::zero()) {
        sel.After(clock_ != nullptr ? *clock_ : clock::Default(), idle_time_,
                  [&timed_out] { timed_out = true; });
      }
      sel.Wait();
      --idle_;
      if (timed_out) {
        // A task queued while this worker still counted as idle started no other worker: it is
        // taken here, under the lock that starting a worker takes, or this worker ends.
        std::lock_guard lock(mu_);
        auto p = posted_.TryReceive();
        auto q = p ? std::move(p) : queue_.TryReceive();
        if (!q) {
          self->ended = true;
          --running_;
          ended_.notify_all();
          return;
        }
        task = std::move(*q);
      }
      if (!task) continue;  // a channel closed, or the stop: look again
    }
    started();
    Took();
    if (st.stop_requested()) break;
    task();
  }
  started();
  std::lock_guard lock(mu_);
  self->ended = true;
  --running_;
  ended_.notify_all();
}

void Pool::Join() {
  std::vector<std::unique_ptr<Worker>> threads;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    threads.swap(threads_);
  }
  for (auto& w : threads) w->thread.join();
}

void Pool::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  queue_.Close();
  posted_.Close();
  Join();
  // Tasks queued while no worker was left to take them run here.
  for (;;) {
    auto t = posted_.TryReceive();
    if (!t) t = queue_.TryReceive();
    if (!t) return;
    if (!stop_.stop_requested()) (*t)();
  }
}

void Pool::Stop() {
  stop_.request_stop();
  Close();  // runs nothing more: the workers see the stop, what is left is dropped
}

bool Pool::Stop(clock::Duration limit) {
  stop_.request_stop();
  queue_.Close();
  posted_.Close();
  std::vector<std::unique_ptr<Worker>> ended;
  bool all = false;
  {
    std::unique_lock lock(mu_);
    closed_ = true;
    all = ended_.wait_for(lock, limit, [&] { return running_ == 0; });
    std::erase_if(threads_, [&ended](std::unique_ptr<Worker>& w) {
      if (!w->ended) return false;
      ended.push_back(std::move(w));
      return true;
    });
  }
  for (auto& w : ended) w->thread.join();  // returning: at once
  return all;
}

}  // namespace library::runtime
