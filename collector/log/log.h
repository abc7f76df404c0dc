// The console log: levelled, context-aware lines.
//
// Each call takes the request context first and writes one line:
//   2026/01/02 15:04:05.009 WARN file.cpp:12:Load() (trace-id) ssh 10.0.0.1 - message
// INFO lines go to standard output, the others to standard error; DEBUG lines only when
// IsDebug holds. Every secret the context lists (GetEncryptedStrings) is replaced by
// "********" in the message. The warning and error calls return an error value so that a
// caller can log and return in one statement:
//
//   return log::Errorf(ctx, "unable to open %v: %v", path, err);
//
// The print-style calls join their arguments (a blank between two neighbours when neither is
// a text); the f-calls apply the format. A LogDataMap passed last is not printed.
#pragma once

#include <array>
#include <source_location>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "collector/log/forward.h"
#include "collector/log/logger.h"
#include "collector/log/ship.h"
#include "internal/tolmapi/context.h"
#include "library/errors/errors.h"
#include "library/format/format.h"

namespace collector::log {

using library::errors::ErrMsg;

// The request context of a call, with the call site (taken where the call is written).
struct Ctx {
  Ctx(const Context& c,  // NOLINT: implicit by design
      std::source_location w = std::source_location::current())
      : ctx(c), where(w) {}
  const Context& ctx;
  std::source_location where;
};

enum class Level { kDebug, kInfo, kWarn, kError, kAlert };

// Sets up the package: stores the service type, makes the loggers on the standard streams
// and empties the shipping queues; in the collector service type it starts the two forwarders
// (forward.h). Called once by start-up before anything is logged.
void Initialize(const Context& ctx, const std::string& service_type);
// Makes the five loggers (ALERT writes to the error writer).
void InitLoggers(std::shared_ptr<Writer> debug, std::shared_ptr<Writer> info,
                 std::shared_ptr<Writer> warn, std::shared_ptr<Writer> error);
std::shared_ptr<Logger> GetLogger(Level level);

// Debug output is wanted: the "initdev" option, the global switch, or the context's
// "devicelogging" or "debuglogging" flag.
bool IsDebug(const Context& ctx);
void DebugTrue();
void SetDebug(bool on);
// The global debug switch alone.
bool GetDebug();

// Logs an error value at the level it carries: 2 ERROR, 3 WARN, 4 INFO, 5 DEBUG (only when
// IsDebug); nothing at other levels or for a null error.
void Log(Ctx c, const library::errors::PlainErr& err);

// Writes the debug line "<text> - duration:<elapsed>" and returns the current time.
Time Since(Ctx c, std::string_view text, Time start);

// Queues a connection-log entry in the collector service type; nothing elsewhere.
template <class... A>
void ConnectionLog(Ctx c, const ConnectionLogStatus& status, std::string_view format,
                   const A&... args) {
  if (ServiceType() != "collector") return;
  QueueConnectionLog(c.ctx, c.where, status, library::format::Sprintf(format, args...));
}

namespace detail {

// Writes one line at the level; returns the error value of the warning and error levels.
ErrMsg Write(Level level, const Ctx& c, const std::string_view* format,
             std::span<const library::format::Arg> args, const ErrMsg& line_err,
             const LogDataMap* data);

template <class... A>
ErrMsg LastErrMsg(const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return nullptr;
  } else {
    const auto& last = std::get<sizeof...(A) - 1>(std::forward_as_tuple(args...));
    using L = std::remove_cvref_t<decltype(last)>;
    if constexpr (std::is_convertible_v<const L&, library::errors::PlainErr>) {
      return library::errors::AsErrMsg(library::errors::PlainErr(last));
    } else {
      return nullptr;
    }
  }
}

template <class... A>
ErrMsg EmitArgs(Level level, const Ctx& c, const std::string_view* format, const LogDataMap* data,
                const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return Write(level, c, format, {}, nullptr, data);
  } else {
    const std::array<library::format::Arg, sizeof...(A)> erased{library::format::MakeArg(args)...};
    return Write(level, c, format, erased, LastErrMsg(args...), data);
  }
}

// Takes a trailing LogDataMap off the arguments, then calls f(data or null, the rest...).
template <class F, class... A>
auto WithData(F&& f, const A&... args) {
  constexpr size_t n = sizeof...(A);
  if constexpr (n > 0) {
    using Last = std::remove_cvref_t<std::tuple_element_t<n - 1, std::tuple<A...>>>;
    if constexpr (std::is_same_v<Last, LogDataMap>) {
      auto all = std::forward_as_tuple(args...);
      return [&]<size_t... I>(std::index_sequence<I...>) {
        return f(&std::get<n - 1>(all), std::get<I>(all)...);
      }
      (std::make_index_sequence<n - 1>{});
    } else {
      return f(static_cast<const LogDataMap*>(nullptr), args...);
    }
  } else {
    return f(static_cast<const LogDataMap*>(nullptr));
  }
}

template <class... A>
ErrMsg Emit(Level level, const Ctx& c, const std::string_view* format, const A&... args) {
  return WithData([&](const LogDataMap* data,
                      const auto&... rest) { return EmitArgs(level, c, format, data, rest...); },
                  args...);
}

}  // namespace detail

template <class... A>
void Debug(Ctx c, const A&... args) {
  if (!IsDebug(c.ctx)) return;
  // The line is all an info or debug call wants: it carries no error.
  (void)detail::Emit(Level::kDebug, c, nullptr, args...);
}
template <class... A>
void Debugf(Ctx c, std::string_view format, const A&... args) {
  if (!IsDebug(c.ctx)) return;
  // The line is all an info or debug call wants: it carries no error.
  (void)detail::Emit(Level::kDebug, c, &format, args...);
}
template <class... A>
void Info(Ctx c, const A&... args) {
  // The line is all an info or debug call wants: it carries no error.
  (void)detail::Emit(Level::kInfo, c, nullptr, args...);
}
template <class... A>
void Infof(Ctx c, std::string_view format, const A&... args) {
  // The line is all an info or debug call wants: it carries no error.
  (void)detail::Emit(Level::kInfo, c, &format, args...);
}
// The returned value: the ErrMsg given as the last argument when there is one, unchanged;
// else a new user-facing warning (error) whose text is the logged message, masked.
template <class... A>
library::errors::Logged Warn(Ctx c, const A&... args) {
  return detail::Emit(Level::kWarn, c, nullptr, args...);
}
template <class... A>
library::errors::Logged Warnf(Ctx c, std::string_view format, const A&... args) {
  return detail::Emit(Level::kWarn, c, &format, args...);
}
template <class... A>
library::errors::Logged Error(Ctx c, const A&... args) {
  return detail::Emit(Level::kError, c, nullptr, args...);
}
template <class... A>
library::errors::Logged Errorf(Ctx c, std::string_view format, const A&... args) {
  return detail::Emit(Level::kError, c, &format, args...);
}

}  // namespace collector::log
