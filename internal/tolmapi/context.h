// The request context: an immutable chain of keyed values, with an optional cancellation
// signal and deadline.
//
// Every operation takes a Context first and hands it on. Adding a value makes a new context
// that holds one key, one value and its parent; the parent is unchanged. A lookup walks from
// the newest entry to the root and takes the first entry with the key. Contexts are cheap to
// copy (one shared pointer) and safe to share between threads.
//
//   auto ctx = tolmapi::WithTraceID(tolmapi::Background(), "");
//   auto [job_ctx, cancel] = tolmapi::WithTimeout(ctx, std::chrono::seconds(30));
//   if (job_ctx.Done()) return job_ctx.Err();
//
// Cells (Cell<T>) are shared mutable slots: every context derived after a cell was added sees
// what any step writes into it.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "library/clock/clock.h"
#include "library/errors/errors.h"

namespace internal::tolmapi {

// The context fields that log lines and shipped log records carry. Filled by GetLogFields
// from whatever the context holds.
struct LogFields {
  std::string protocol;         // "protocol"
  std::string conn_type;        // connection type of the "connclient" cell's client
  std::string addr;             // Addr of "deviceconfig"
  std::string container_id;     // ContainerID of "deviceconfig"
  std::string device_id;        // DeviceID of "deviceconfig"
  std::string merge_id;         // MergeID of "deviceconfig"
  std::string service_key;      // service key of the "job"'s service, when it has one
  bool has_job = false;         // a "job" is held
  bool is_device_job = false;   // the job works on a device
  std::string access_name;      // name of the "accessusername" credential
  std::string job_type;         // "jobtype"
  std::string validation_type;  // "validationtype"
  std::string command;          // "command"
  std::string trace_id;         // "traceid"
};

// Fills the part of LogFields that one entry's value gives. Made by the typed setters, where
// the value's type is complete, so that this package needs no definition of the records it
// carries.
using FillFields = void (*)(const std::any& value, LogFields& out);

// Deadlines are points of the process clock (library::clock::Default()), so that tests move
// them with a fake clock.
using Time = library::clock::Time;

// Texts of the errors that Err returns.
inline constexpr std::string_view kCanceledText = "context canceled";
inline constexpr std::string_view kDeadlineExceededText = "context deadline exceeded";
// The errors that Err returns; compare with library::errors::Is.
const library::errors::PlainErr& ErrCanceled();
const library::errors::PlainErr& ErrDeadlineExceeded();

namespace detail {
struct Node;
struct CancelState;
}  // namespace detail

class Context {
 public:
  // The empty background context.
  Context() = default;

  // The value of the newest entry with the key, or null.
  const std::any* Value(std::string_view key) const;
  // The value of the newest entry with the key when it holds a T; null when the key is missing
  // or its newest value is of another type.
  template <class T>
  const T* ValueAs(std::string_view key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }
  // The field filler stored with the newest entry of the key, or null.
  FillFields FillerOf(std::string_view key) const;

  // A child context holding key = value. `fill` (optional) describes the value for log lines.
  Context With(std::string key, std::any value, FillFields fill = nullptr) const;
  // The same values, in the same order, less every entry of the key, and with no cancellation
  // signal or deadline: for a task that outlives the request and must not keep that entry's
  // value alive (a connection's own tasks and the connection cell that holds the connection).
  Context Without(std::string_view key) const;

  // True once the context is cancelled or its deadline has passed.
  bool Done() const;
  // Null while not done; else ErrCanceled() or ErrDeadlineExceeded().
  library::errors::PlainErr Err() const;
  // The nearest deadline, if any.
  std::optional<Time> Deadline() const;
  // A token that is stopped when the context is cancelled or its deadline passes; a token
  // that can never stop for a context without either. Use it with std::stop_callback or
  // std::condition_variable_any to wait.
  std::stop_token StopToken() const;
  // Waits until the context is done or `timeout` has passed on the process clock; true when
  // done.
  bool WaitDone(std::chrono::nanoseconds timeout) const;

 private:
  friend struct detail::Node;
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, Time);
  friend Context WithStop(const Context&, std::stop_token);
  explicit Context(std::shared_ptr<const detail::Node> node) : node_(std::move(node)) {}
  const detail::CancelState* cancel() const;

  std::shared_ptr<const detail::Node> node_;
};

// The root of every context.
inline Context Background() { return Context(); }

// A child context that is cancelled when the returned function is called or when the parent
// is done. Calling the function more than once does nothing more.
std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
// As WithCancel, and also done at the deadline (or at the parent's, when that is earlier).
std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, Time deadline);
std::pair<Context, std::function<void()>> WithTimeout(const Context& parent,
                                                      std::chrono::nanoseconds timeout);
// A child context that is cancelled when stop is requested (a task's stop token), so that the
// calls a task makes under it end at shutdown.
Context WithStop(const Context& parent, std::stop_token stop);

// A shared mutable slot. The context that first receives a cell and every context derived
// from it share it. Reads and writes are guarded by the cell's own mutex.
template <class T>
class Cell {
 public:
  Cell() = default;
  explicit Cell(T v) : value_(std::move(v)) {}

  T Get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void Set(T v) {
    std::lock_guard lock(mu_);
    value_ = std::move(v);
  }
  // Runs fn on the value under the cell's lock and returns what fn returns.
  template <class F>
  auto Update(F&& fn) {
    std::lock_guard lock(mu_);
    return fn(value_);
  }
  // For numbers and durations: adds d and returns the new value.
  template <class D>
  T Add(const D& d) {
    std::lock_guard lock(mu_);
    value_ += d;
    return value_;
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

template <class T>
using CellRef = std::shared_ptr<Cell<T>>;

template <class T>
CellRef<T> NewCell(T v = T{}) {
  return std::make_shared<Cell<T>>(std::move(v));
}

}  // namespace internal::tolmapi
