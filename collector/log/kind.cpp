#include "collector/log/kind.h"

#include <mutex>
#include <utility>

namespace collector::log {

struct Kind::Last {
  std::string name;
  std::mutex mu;
  Level level = Level::kWarn;
  std::source_location where;

  void WriteDropped(std::uint64_t n) {
    Level lv;
    std::source_location at;
    {
      std::lock_guard lock(mu);
      lv = level;
      at = where;
    }
    // The lines dropped came from many requests: the count is written under none of them.
    GetLogger(lv)->Output(Context(), at,
                          library::format::Sprintf("%v - %d similar lines dropped", name, n),
                          nullptr, nullptr);
  }
};

Kind::Kind(std::string name, std::size_t burst, library::clock::Duration window,
           library::clock::Clock* clk)
    : last_(std::make_shared<Last>()),
      burst_(burst, window, clk, [last = last_](std::uint64_t n) { last->WriteDropped(n); }) {
  last_->name = std::move(name);
}

bool Kind::Admit(Level level, const std::source_location& where) {
  {
    std::lock_guard lock(last_->mu);
    last_->level = level;
    last_->where = where;
  }
  auto a = burst_.Take();
  if (a.dropped > 0) last_->WriteDropped(a.dropped);
  return a.pass;
}

namespace detail {

ErrMsg Dropped(Level level, const Limited& l, const std::string_view* format,
               std::span<const library::format::Arg> args, const ErrMsg& line_err) {
  if (line_err) return line_err;
  // As a written line's: built from the masked text.
  const std::string masked = Mask(
      l.ctx, format ? library::format::Vsprintf(*format, args) : library::format::Vsprint(args));
  return level == Level::kWarn ? library::errors::UIWarn(masked, l.where)
                               : library::errors::UIError(masked, l.where);
}

}  // namespace detail

}  // namespace collector::log
