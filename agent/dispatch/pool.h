// A fixed set of worker threads over a bounded queue of tasks. Submit blocks while the queue
// is full, so a burst of work slows its producer down instead of growing threads or memory;
// no task is dropped.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace agent::dispatch {

class TaskPool {
 public:
  TaskPool(std::size_t workers, std::size_t capacity);
  // Runs the queued tasks to the end, then joins the workers.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues fn; waits while capacity tasks are already waiting. A task must not Submit to its
  // own pool and wait for the result: with every worker doing so the pool would stall.
  void Submit(std::function<void()> fn);

  std::size_t workers() const { return threads_.size(); }
  // The most tasks that were ever waiting at once.
  std::size_t peak_queued();

 private:
  void Work();

  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable has_work_;
  std::condition_variable has_room_;
  std::deque<std::function<void()>> queue_;
  std::size_t peak_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace agent::dispatch
