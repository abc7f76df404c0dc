#include "internal/tolmapi/context.h"

#include <atomic>
#include <vector>

namespace internal::tolmapi {
namespace detail {

enum Reason : int { kNotDone = 0, kCanceled = 1, kDeadline = 2 };

struct CancelState {
  std::stop_source source;
  std::optional<Time> deadline;  // the nearest, parent's included
  std::atomic<int> reason{kNotDone};
  // Passes the parent's end on to this state; owned here so that it is unregistered when
  // this state goes.
  std::unique_ptr<std::stop_callback<std::function<void()>>> parent_link;
  // Passes the end of a task (its stop token) on to this state (WithStop).
  std::unique_ptr<std::stop_callback<std::function<void()>>> stop_link;
  std::mutex timer_mu;
  library::clock::Timer timer;  // fires at the deadline

  ~CancelState() {
    // First: their callbacks use the members above.
    stop_link.reset();
    parent_link.reset();
  }

  void Cancel(int why) {
    int expected = kNotDone;
    if (reason.compare_exchange_strong(expected, why)) {
      source.request_stop();
      // A deadline's end comes from the timer itself, which is done by then.
      if (why != kDeadline) {
        std::lock_guard lock(timer_mu);
        timer.Stop();
      }
    }
  }
  // Notices a passed deadline without waiting for the timer.
  int Check() {
    int r = reason.load();
    if (r == kNotDone && deadline && !library::clock::Default().Now().Before(*deadline)) {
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

Context Context::Without(std::string_view key) const {
  std::vector<const detail::Node*> kept;
  for (const detail::Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->is_value && n->key != key) kept.push_back(n);
  }
  Context out;
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    out = out.With((*it)->key, (*it)->value, (*it)->fill);
  }
  return out;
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

std::optional<Time> Context::Deadline() const {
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
  library::clock::Default().SleepFor(timeout, StopToken());
  return Done();
}

namespace {

std::pair<Context, std::function<void()>> MakeCancel(
    const std::shared_ptr<const detail::Node>& parent, std::optional<Time> deadline,
    Context (*wrap)(std::shared_ptr<const detail::Node>), std::stop_token stop = {}) {
  auto st = std::make_shared<detail::CancelState>();
  if (stop.stop_possible()) {
    auto* self = st.get();
    std::function<void()> end = [self] { self->Cancel(detail::kCanceled); };
    st->stop_link =
        std::make_unique<std::stop_callback<std::function<void()>>>(stop, std::move(end));
  }
  const detail::CancelState* up = parent ? parent->cancel.get() : nullptr;
  st->deadline = deadline;
  if (up && up->deadline && (!st->deadline || up->deadline->Before(*st->deadline))) {
    st->deadline = up->deadline;
  }
  if (up) {
    auto* self = st.get();
    std::function<void()> pass = [self, up] { self->Cancel(up->reason.load()); };
    st->parent_link = std::make_unique<std::stop_callback<std::function<void()>>>(
        up->source.get_token(), std::move(pass));
  }
  if (st->deadline) {
    auto& clk = library::clock::Default();
    library::clock::Duration left = st->deadline->Sub(clk.Now());
    if (left <= library::clock::Duration::zero()) {
      st->Cancel(detail::kDeadline);
    } else {
      std::weak_ptr<detail::CancelState> weak = st;
      std::lock_guard lock(st->timer_mu);
      st->timer = clk.AfterFunc(left, [weak] {
        if (auto s = weak.lock()) s->Cancel(detail::kDeadline);
      });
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

std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, Time deadline) {
  return MakeCancel(parent.node_, deadline,
                    [](std::shared_ptr<const detail::Node> n) { return Context(std::move(n)); });
}

Context WithStop(const Context& parent, std::stop_token stop) {
  return MakeCancel(
             parent.node_, std::nullopt,
             [](std::shared_ptr<const detail::Node> n) { return Context(std::move(n)); },
             std::move(stop))
      .first;
}

std::pair<Context, std::function<void()>> WithTimeout(const Context& parent,
                                                      std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, library::clock::Default().Now().Add(timeout));
}

}  // namespace internal::tolmapi
