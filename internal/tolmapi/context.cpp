#include "internal/tolmapi/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <thread>

namespace internal::tolmapi {
namespace detail {

enum Reason : int { kNotDone = 0, kCanceled = 1, kDeadline = 2 };

struct CancelState {
  std::stop_source source;
  std::optional<DeadlineClock::time_point> deadline;  // the nearest, parent's included
  std::atomic<int> reason{kNotDone};
  // Passes the parent's end on to this state; owned here so that it is unregistered when
  // this state goes.
  std::unique_ptr<std::stop_callback<std::function<void()>>> parent_link;
  const CancelState* parent = nullptr;

  void Cancel(int why) {
    int expected = kNotDone;
    if (reason.compare_exchange_strong(expected, why)) source.request_stop();
  }
  // Notices a passed deadline without waiting for the watcher.
  int Check() {
    int r = reason.load();
    if (r == kNotDone && deadline && DeadlineClock::now() >= *deadline) {
      Cancel(kDeadline);
      r = reason.load();
    }
    return r;
  }
};

struct Node {
  std::string key;
  std::any value;
  FillFields fill = nullptr;
  bool is_value = false;
  std::shared_ptr<const Node> parent;
  std::shared_ptr<CancelState> cancel;  // the nearest cancellation state, or null
};

namespace {

// One thread for all deadlines: it cancels each state when its deadline passes.
class DeadlineWatcher {
 public:
  static DeadlineWatcher& Get() {
    static DeadlineWatcher* w = new DeadlineWatcher();  // lives to the end of the process
    return *w;
  }
  void Add(DeadlineClock::time_point at, std::weak_ptr<CancelState> st) {
    std::lock_guard lock(mu_);
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    due_.emplace(at, std::move(st));
    cv_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (due_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = due_.begin()->first;
      if (DeadlineClock::now() < first) {
        cv_.wait_until(lock, first);
        continue;
      }
      auto st = due_.begin()->second.lock();
      due_.erase(due_.begin());
      if (st) {
        lock.unlock();
        st->Cancel(kDeadline);
        st.reset();
        lock.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<DeadlineClock::time_point, std::weak_ptr<CancelState>> due_;
  bool started_ = false;
};

}  // namespace
}  // namespace detail

const library::errors::PlainErr& ErrCanceled() {
  static const library::errors::PlainErr e = library::errors::New(std::string(kCanceledText));
  return e;
}

const library::errors::PlainErr& ErrDeadlineExceeded() {
  static const library::errors::PlainErr e =
      library::errors::New(std::string(kDeadlineExceededText));
  return e;
}

const std::any* Context::Value(std::string_view key) const {
  for (const detail::Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->is_value && n->key == key) return &n->value;
  }
  return nullptr;
}

FillFields Context::FillerOf(std::string_view key) const {
  for (const detail::Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->is_value && n->key == key) return n->fill;
  }
  return nullptr;
}

Context Context::With(std::string key, std::any value, FillFields fill) const {
  auto n = std::make_shared<detail::Node>();
  n->key = std::move(key);
  n->value = std::move(value);
  n->fill = fill;
  n->is_value = true;
  n->parent = node_;
  n->cancel = node_ ? node_->cancel : nullptr;
  return Context(std::move(n));
}

const detail::CancelState* Context::cancel() const { return node_ ? node_->cancel.get() : nullptr; }

bool Context::Done() const { return Err() != nullptr; }

library::errors::PlainErr Context::Err() const {
  if (!node_ || !node_->cancel) return nullptr;
  switch (node_->cancel->Check()) {
    case detail::kCanceled:
      return ErrCanceled();
    case detail::kDeadline:
      return ErrDeadlineExceeded();
    default:
      return nullptr;
  }
}

std::optional<DeadlineClock::time_point> Context::Deadline() const {
  const detail::CancelState* c = cancel();
  return c ? c->deadline : std::nullopt;
}

std::stop_token Context::StopToken() const {
  if (!node_ || !node_->cancel) return {};
  node_->cancel->Check();
  return node_->cancel->source.get_token();
}

bool Context::WaitDone(std::chrono::nanoseconds timeout) const {
  if (Done()) return true;
  std::stop_token token = StopToken();
  if (!token.stop_possible()) return false;
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, token, timeout, [] { return false; });
  return Done();
}

namespace {

std::pair<Context, std::function<void()>> MakeCancel(
    const std::shared_ptr<const detail::Node>& parent,
    std::optional<DeadlineClock::time_point> deadline,
    Context (*wrap)(std::shared_ptr<const detail::Node>)) {
  auto st = std::make_shared<detail::CancelState>();
  const detail::CancelState* up = parent ? parent->cancel.get() : nullptr;
  st->parent = up;
  st->deadline = deadline;
  if (up && up->deadline && (!st->deadline || *up->deadline < *st->deadline)) {
    st->deadline = up->deadline;
  }
  if (up) {
    auto* self = st.get();
    std::function<void()> pass = [self, up] { self->Cancel(up->reason.load()); };
    st->parent_link = std::make_unique<std::stop_callback<std::function<void()>>>(
        up->source.get_token(), std::move(pass));
  }
  if (st->deadline) {
    if (DeadlineClock::now() >= *st->deadline) {
      st->Cancel(detail::kDeadline);
    } else {
      detail::DeadlineWatcher::Get().Add(*st->deadline, st);
    }
  }
  auto n = std::make_shared<detail::Node>();
  n->parent = parent;
  n->cancel = st;
  std::weak_ptr<detail::CancelState> weak = st;
  std::function<void()> cancel = [weak] {
    if (auto s = weak.lock()) s->Cancel(detail::kCanceled);
  };
  return {wrap(std::move(n)), std::move(cancel)};
}

}  // namespace

std::pair<Context, std::function<void()>> WithCancel(const Context& parent) {
  return MakeCancel(parent.node_, std::nullopt,
                    [](std::shared_ptr<const detail::Node> n) { return Context(std::move(n)); });
}

std::pair<Context, std::function<void()>> WithDeadline(const Context& parent,
                                                       DeadlineClock::time_point deadline) {
  return MakeCancel(parent.node_, deadline,
                    [](std::shared_ptr<const detail::Node> n) { return Context(std::move(n)); });
}

std::pair<Context, std::function<void()>> WithTimeout(const Context& parent,
                                                      std::chrono::nanoseconds timeout) {
  return WithDeadline(
      parent, DeadlineClock::now() + std::chrono::duration_cast<DeadlineClock::duration>(timeout));
}

}  // namespace internal::tolmapi
