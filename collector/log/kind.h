// Lines of one kind that outside input can repeat without bound (a message type nobody knows, a
// validation without a device): at most `burst` of them are written in a window (a minute unless
// told otherwise) that opens with the first line after the last window closed; the others are
// dropped. Their count is written once, in a line of the same level from the same call site with
// the text "<name> - <n> similar lines dropped": before the next line of the kind that is
// written, or at the end of their window when none comes. A dropped warning or error still
// returns its value.
//
//   static log::Kind unknown_type("unknown request type");
//   log::Warnf(log::Limited(ctx, unknown_type), "unknown request type:%v", type);
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "collector/log/log.h"
#include "library/ratelimit/burst.h"

namespace collector::log {

class Kind {
 public:
  static constexpr std::size_t kBurst = 10;
  static constexpr library::clock::Duration kWindow = std::chrono::minutes(1);

  // The window is measured on clk, or on the process clock when clk is null.
  explicit Kind(std::string name, std::size_t burst = kBurst,
                library::clock::Duration window = kWindow, library::clock::Clock* clk = nullptr);

  // Whether a line of this kind at the level, written from where, goes out; the count of the
  // lines dropped before it is written first.
  bool Admit(Level level, const std::source_location& where);

  struct Last;

 private:
  // The name and the last line's level and call site: shared with the report at the end of a
  // window, which may still run when the kind is gone.
  std::shared_ptr<Last> last_;
  library::ratelimit::Burst burst_;
};

// A line of a kind: its request context, the kind and the call site (taken where it is written).
struct Limited {
  Limited(const Context& c, Kind& k, std::source_location w = std::source_location::current())
      : ctx(c), kind(k), where(w) {}
  const Context& ctx;
  Kind& kind;
  std::source_location where;
};

namespace detail {

// The value of a warning or error line that was dropped: as if it had been written.
ErrMsg Dropped(Level level, const Limited& l, const std::string_view* format,
               std::span<const library::format::Arg> args, const ErrMsg& line_err);

template <class... A>
ErrMsg EmitLimited(Level level, const Limited& l, const std::string_view* format,
                   const A&... args) {
  if (l.kind.Admit(level, l.where)) return Emit(level, Ctx(l.ctx, l.where), format, args...);
  if (level != Level::kWarn && level != Level::kError) return nullptr;
  return WithData(
      [&](const LogDataMap*, const auto&... rest) -> ErrMsg {
        if constexpr (sizeof...(rest) == 0) {
          return Dropped(level, l, format, {}, nullptr);
        } else {
          const std::array<library::format::Arg, sizeof...(rest)> erased{
              library::format::MakeArg(rest)...};
          return Dropped(level, l, format, erased, LastErrMsg(rest...));
        }
      },
      args...);
}

}  // namespace detail

template <class... A>
void Debug(const Limited& l, const A&... args) {
  if (!IsDebug(l.ctx)) return;
  detail::EmitLimited(Level::kDebug, l, nullptr, args...);
}
template <class... A>
void Debugf(const Limited& l, std::string_view format, const A&... args) {
  if (!IsDebug(l.ctx)) return;
  detail::EmitLimited(Level::kDebug, l, &format, args...);
}
template <class... A>
void Info(const Limited& l, const A&... args) {
  detail::EmitLimited(Level::kInfo, l, nullptr, args...);
}
template <class... A>
void Infof(const Limited& l, std::string_view format, const A&... args) {
  detail::EmitLimited(Level::kInfo, l, &format, args...);
}
template <class... A>
library::errors::Logged Warn(const Limited& l, const A&... args) {
  return detail::EmitLimited(Level::kWarn, l, nullptr, args...);
}
template <class... A>
library::errors::Logged Warnf(const Limited& l, std::string_view format, const A&... args) {
  return detail::EmitLimited(Level::kWarn, l, &format, args...);
}
template <class... A>
library::errors::Logged Error(const Limited& l, const A&... args) {
  return detail::EmitLimited(Level::kError, l, nullptr, args...);
}
template <class... A>
library::errors::Logged Errorf(const Limited& l, std::string_view format, const A&... args) {
  return detail::EmitLimited(Level::kError, l, &format, args...);
}

}  // namespace collector::log
