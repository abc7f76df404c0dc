#include "library/chans/pool.h"

#include <limits>

#include "library/chans/select.h"

namespace library::chans {

Pool::Pool(std::size_t workers, std::size_t capacity, clock::Duration idle, clock::Clock* clk)
    : max_workers_(workers == 0 ? 1 : workers),
      idle_time_(idle),
      clock_(clk),
      queue_(capacity == 0 ? 1 : capacity),
      posted_(std::numeric_limits<std::size_t>::max()) {}

Pool::~Pool() { Close(); }

Status Pool::Submit(Task fn, std::stop_token st) {
  Status s = queue_.Send(std::move(fn), std::move(st));
  if (s == Status::kOk) Queued(queue_.Size());
  return s;
}

Status Pool::TrySubmit(Task fn) {
  Status s = queue_.TrySend(std::move(fn));
  if (s == Status::kOk) Queued(queue_.Size());
  return s;
}

Status Pool::Post(Task fn) {
  Status s = posted_.TrySend(std::move(fn));
  if (s == Status::kOk) Queued(0);
  return s;
}

void Pool::Queued(std::size_t size) {
  for (std::size_t peak = peak_.load(); size > peak && !peak_.compare_exchange_weak(peak, size);) {
  }
  // A worker that has just taken a task may still count as idle for a moment; the next task
  // then waits for a worker to come round, and later ones start more.
  if (idle_.load() > 0) return;
  std::vector<std::unique_ptr<Worker>> ended;  // joined below, outside the lock
  {
    std::lock_guard lock(mu_);
    if (closed_ || running_ >= max_workers_) return;
    std::erase_if(threads_, [&ended](std::unique_ptr<Worker>& w) {
      if (!w->ended) return false;
      ended.push_back(std::move(w));
      return true;
    });
    auto w = std::make_unique<Worker>();
    Worker* raw = w.get();
    ++running_;
    w->thread = std::jthread([this, raw] { Work(stop_.get_token(), raw); });
    threads_.push_back(std::move(w));
  }
  for (auto& w : ended) w->thread.join();
}

std::size_t Pool::workers() {
  std::lock_guard lock(mu_);
  return running_;
}

void Pool::Work(std::stop_token st, Worker* self) {
  while (!st.stop_requested()) {
    Task task;
    auto posted = posted_.TryReceive();
    if (posted) {
      task = std::move(*posted);
    } else if (auto queued = queue_.TryReceive()) {
      task = std::move(*queued);
    } else {
      if (posted.status == Status::kClosed && queued.status == Status::kClosed) break;
      auto take = [&task](std::optional<Task> t) {
        if (t) task = std::move(*t);
      };
      bool timed_out = false;
      ++idle_;
      Select sel;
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
          return;
        }
        task = std::move(*q);
      }
      if (!task) continue;  // a channel closed, or the stop: look again
    }
    if (st.stop_requested()) break;
    task();
  }
  std::lock_guard lock(mu_);
  self->ended = true;
  --running_;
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

}  // namespace library::chans
