// The reads of a file job step, made on a task of their own ahead of the step that uses them.
//
// A call on a file (its metadata, an open, a read) can wait for ever on a network mount whose
// server stopped answering, and nothing the process does interrupts it. So the step never makes
// those calls itself: a reading task works through the step's paths in order and hands over what
// each gave, while the step turns the earlier ones into records. A path whose read makes no
// progress within the bound is given up together with the task that reads it: the step goes on
// with the next path on a new task (and a new file reader), and only the task given up waits
// on, until its call returns or the process ends. Those paths are remembered until their read
// returns, so that later steps pass them over without reading them again; once kMaxHungReads
// reads are given up and not back, a step that meets another hung read passes over what it has
// left.
//
// The reading task also lets the step's own work overlap the host's calls, which is where a
// step over many small files spends its time. The step takes what was read in batches: it is
// woken for kWakeBatch results, for the last one, or at the latest kWakeDelay after it began to
// wait, so that a slow file system holds back no result for longer than that.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "library/chans/channel.h"
#include "library/clock/clock.h"
#include "library/runtime/runtime.h"
#include "platform/files.h"

namespace agent::discovery::windows {

// How long a read may go without progress (a file done, a piece of a long file read) before
// it counts as hung.
inline constexpr library::clock::Duration kReadBound = std::chrono::seconds(10);
// Reads given up and not returned, at most, before steps stop starting new readers.
inline constexpr std::size_t kMaxHungReads = 4;
// What the reading task may have read ahead of the step: files, and their bytes.
inline constexpr std::size_t kReadAheadFiles = 1024;
inline constexpr std::size_t kReadAheadBytes = 16 << 20;
// The results for which the reading task wakes a waiting step, and how long a waiting step
// sleeps at most before it looks for what was read meanwhile.
inline constexpr std::size_t kWakeBatch = 256;
inline constexpr library::clock::Duration kWakeDelay = std::chrono::milliseconds(10);

// The paths whose read was given up and has not returned yet: one table for all the steps that
// read the host's files (see Files).
class HungReads {
 public:
  bool Has(const std::string& path) const;
  std::size_t Count() const;
  void Add(const std::string& path);
  void Remove(const std::string& path);

 private:
  mutable std::mutex mu_;
  std::multiset<std::string> paths_;
};

struct ReadAheadOptions {
  // Where the reading tasks run and whose clock the bound is measured on; null: the process
  // runtime.
  library::runtime::Runtime* runtime = nullptr;
  library::clock::Duration bound = kReadBound;
  // Where the reads given up are remembered; required (Files gives its own when it is given
  // none).
  HungReads* hung = nullptr;
};

namespace detail {

// The results read ahead, in the order of their paths: a ring of slots that grows to the most
// the reading task holds at once (kReadAheadFiles) and is then reused. A queue that allocated a
// block per result (a double-ended queue does, for results over 512 bytes) would make the task
// take the allocator's lock for each file and the step another to let it go: the two threads,
// often on one arena of the allocator, then wait on each other's lock.
template <class V>
class Slots {
 public:
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  V& front() { return slots_[head_]; }
  void pop_front() {
    slots_[head_] = V();
    head_ = (head_ + 1) % slots_.size();
    --count_;
  }
  void push_back(V v) {
    if (count_ == slots_.size()) Grow();
    slots_[(head_ + count_) % slots_.size()] = std::move(v);
    ++count_;
  }

 private:
  void Grow() {
    std::vector<V> more(std::max<std::size_t>(16, slots_.size() * 2));
    for (std::size_t i = 0; i < count_; ++i) {
      more[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    }
    slots_ = std::move(more);
    head_ = 0;
  }

  std::vector<V> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace detail

// T is what the read of one path gives; T::Bytes() the bytes it holds.
template <class T>
class ReadAhead {
 public:
  // Reads one path with the task's reader. go_on counts as progress within the path (call it
  // between the pieces of a long read) and says whether the step still wants the result.
  using ReadFn = std::function<T(platform::FileReader&, const std::string& path, std::size_t index,
                                 const std::function<bool()>& go_on)>;
  using NewReaderFn = std::function<std::shared_ptr<platform::FileReader>()>;

  enum class Status {
    kRead,     // the value is the path's
    kHung,     // its read was given up, now or by an earlier step, or too many reads hang
    kStopped,  // the stop token was triggered
  };
  struct Result {
    Status status = Status::kStopped;
    std::optional<T> value;
  };

  // Starts reading the paths with reader, which is given a new one from new_reader when the
  // task that uses it is given up (a hung read, or the step ending before the task does).
  ReadAhead(const ReadAheadOptions& o, std::vector<std::string> paths,
            std::shared_ptr<platform::FileReader>& reader, NewReaderFn new_reader, ReadFn read)
      : rt_(o.runtime != nullptr ? *o.runtime : library::runtime::Default()),
        bound_(o.bound),
        hung_(*o.hung),
        paths_(std::make_shared<const std::vector<std::string>>(std::move(paths))),
        reader_(reader),
        new_reader_(std::move(new_reader)),
        read_(std::make_shared<const ReadFn>(std::move(read))) {
    Start(0);
  }

  ~ReadAhead() {
    if (!s_) return;
    std::unique_lock lock(s_->mu);
    if (next_ >= paths_->size()) {
      // Everything was handed over: the task has only its end left, no call on a file.
      while (!s_->finished) {
        s_->consumer_waiting = true;
        lock.unlock();
        (void)s_->wake_consumer.Receive();
        lock.lock();
      }
      return;
    }
    s_->quit = true;
    if (s_->producer_waiting) (void)s_->wake_producer.TrySend(0);
    // A task still reading keeps its reader; the run's next steps get another.
    if (!s_->finished) reader_ = new_reader_();
  }

  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The result of the next path, in the order of the paths.
  Result Next(std::stop_token stop) {
    if (next_ >= paths_->size()) return {Status::kStopped, std::nullopt};
    if (!s_) {
      ++next_;  // no reader runs: too many reads hang, or the runtime is stopping
      return {stopped_ ? Status::kStopped : Status::kHung, std::nullopt};
    }
    std::unique_lock lock(s_->mu);
    for (;;) {
      if (!s_->ready.empty()) {
        std::optional<T> v = std::move(s_->ready.front());
        s_->ready.pop_front();
        if (v) s_->ready_bytes -= v->Bytes();
        if (s_->producer_waiting) {
          // The task waited for room, not on a file: its time counts from now.
          s_->producer_waiting = false;
          s_->last_progress = rt_.Clock().Steady();
          (void)s_->wake_producer.TrySend(0);
        }
        ++next_;
        return {v ? Status::kRead : Status::kHung, std::move(v)};
      }
      if (s_->finished) return {Status::kStopped, std::nullopt};  // it was told to quit
      // The bound counts from the task's last progress.
      const auto left = s_->last_progress + bound_ - rt_.Clock().Steady();
      if (left > library::clock::Duration::zero()) {
        s_->consumer_waiting = true;
        lock.unlock();
        auto woken = s_->wake_consumer.ReceiveFor(std::min(left, kWakeDelay), stop);
        lock.lock();
        if (woken.status == library::chans::Status::kStopped) {
          s_->consumer_waiting = false;
          return {Status::kStopped, std::nullopt};
        }
        continue;
      }
      // No progress for the whole bound: the task is on this path and does not come back.
      s_->quit = true;
      s_->given_up = true;
      lock.unlock();
      hung_.Add((*paths_)[next_]);
      ++next_;
      reader_ = new_reader_();
      Start(next_);
      return {Status::kHung, std::nullopt};
    }
  }

 private:
  struct Shared {
    explicit Shared(library::clock::Clock* c)
        : clk(*c), last_progress(c->Steady()), wake_consumer(1, c), wake_producer(1, c) {}
    library::clock::Clock& clk;
    std::mutex mu;
    detail::Slots<std::optional<T>> ready;  // nullopt: passed over, an earlier read of it hangs
    std::size_t ready_bytes = 0;
    // When the task last handed a result over or read a piece of a file.
    library::clock::SteadyTime last_progress;
    bool consumer_waiting = false;
    bool producer_waiting = false;
    bool quit = false;      // the step wants no more of this task
    bool given_up = false;  // its read hung
    bool finished = false;  // the task no longer uses its reader
    library::chans::Channel<char> wake_consumer;
    library::chans::Channel<char> wake_producer;
  };

  void Start(std::size_t from) {
    s_.reset();
    if (from >= paths_->size()) return;
    if (hung_.Count() >= kMaxHungReads && from > 0) return;  // passes over the rest
    if (rt_.StopRequested()) {
      stopped_ = true;
      return;
    }
    auto s = std::make_shared<Shared>(&rt_.Clock());
    s_ = s;
    rt_.Go("filejob/read", [s, paths = paths_, reader = reader_, read = read_, hung = &hung_,
                            from](std::stop_token) {
      Produce(*s, *paths, *reader, *read, *hung, from);
      return library::errors::ErrMsg();
    });
  }

  static void Produce(Shared& s, const std::vector<std::string>& paths,
                      platform::FileReader& reader, const ReadFn& read, HungReads& hung,
                      std::size_t from) {
    const auto go_on = [&s] {
      const auto now = s.clk.Steady();
      std::lock_guard lock(s.mu);
      s.last_progress = now;
      return !s.quit;
    };
    std::unique_lock lock(s.mu);
    for (std::size_t i = from; i < paths.size() && !s.quit; ++i) {
      lock.unlock();
      std::optional<T> v;
      if (!hung.Has(paths[i])) v = read(reader, paths[i], i, go_on);
      const auto now = s.clk.Steady();
      lock.lock();
      if (s.given_up) {
        lock.unlock();
        hung.Remove(paths[i]);  // back at last; nobody wants it any more
        lock.lock();
        break;
      }
      if (s.quit) break;
      if (v) s.ready_bytes += v->Bytes();
      s.ready.push_back(std::move(v));
      s.last_progress = now;
      // The step is woken for a few results at a time, or for the last (or it looks by itself
      // after kWakeDelay).
      if (s.consumer_waiting && (s.ready.size() >= kWakeBatch || i + 1 == paths.size())) {
        s.consumer_waiting = false;
        (void)s.wake_consumer.TrySend(0);
      }
      while (!s.quit && (s.ready.size() >= kReadAheadFiles || s.ready_bytes >= kReadAheadBytes)) {
        if (s.consumer_waiting) {
          s.consumer_waiting = false;
          (void)s.wake_consumer.TrySend(0);
        }
        s.producer_waiting = true;
        lock.unlock();
        (void)s.wake_producer.Receive();
        lock.lock();
      }
    }
    s.finished = true;
    if (s.consumer_waiting) {
      s.consumer_waiting = false;
      (void)s.wake_consumer.TrySend(0);
    }
  }

  library::runtime::Runtime& rt_;
  const library::clock::Duration bound_;
  HungReads& hung_;
  std::shared_ptr<const std::vector<std::string>> paths_;
  std::shared_ptr<platform::FileReader>& reader_;
  NewReaderFn new_reader_;
  std::shared_ptr<const ReadFn> read_;
  std::shared_ptr<Shared> s_;
  std::size_t next_ = 0;
  bool stopped_ = false;
};

}  // namespace agent::discovery::windows
