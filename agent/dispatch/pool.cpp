#include "agent/dispatch/pool.h"

namespace agent::dispatch {

TaskPool::TaskPool(std::size_t workers, std::size_t capacity)
    : capacity_(capacity == 0 ? 1 : capacity) {
  if (workers == 0) workers = 1;
  threads_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  has_work_.notify_all();
  for (auto& t : threads_) t.join();
}

void TaskPool::Submit(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  has_room_.wait(lock, [&] { return queue_.size() < capacity_; });
  queue_.push_back(std::move(fn));
  if (queue_.size() > peak_) peak_ = queue_.size();
  lock.unlock();
  has_work_.notify_one();
}

std::size_t TaskPool::peak_queued() {
  std::lock_guard lock(mu_);
  return peak_;
}

void TaskPool::Work() {
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lock(mu_);
      has_work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and nothing left to run
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    has_room_.notify_one();
    fn();
  }
}

}  // namespace agent::dispatch
