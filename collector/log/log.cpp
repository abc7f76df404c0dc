#include "collector/log/log.h"

#include <atomic>
#include <mutex>

#include "collector/flags/values.h"
#include "internal/tolmapi/tolmapi.h"

namespace collector::log {
namespace {

std::atomic<bool> debug_on{false};

// The loggers are swapped under a mutex rather than held in std::atomic<std::shared_ptr>, whose
// lock in this standard library (released relaxed by a load) orders nothing that
// ThreadSanitizer can see: a replacement then looks like a race with every line written before.
struct Loggers {
  std::mutex mu;
  std::shared_ptr<Logger> by_level[5];
  Loggers() { Make(FdWriter(2), FdWriter(1), FdWriter(2), FdWriter(2)); }
  void Make(std::shared_ptr<Writer> debug, std::shared_ptr<Writer> info,
            std::shared_ptr<Writer> warn, std::shared_ptr<Writer> error) {
    std::shared_ptr<Logger> made[5] = {std::make_shared<Logger>(debug, "DEBUG", kLoggerFlags),
                                       std::make_shared<Logger>(info, "INFO", kLoggerFlags),
                                       std::make_shared<Logger>(warn, "WARN", kLoggerFlags),
                                       std::make_shared<Logger>(error, "ERROR", kLoggerFlags),
                                       std::make_shared<Logger>(error, "ALERT", kLoggerFlags)};
    std::lock_guard lock(mu);
    for (int i = 0; i < 5; ++i) by_level[i].swap(made[i]);
  }  // the loggers replaced are released here, outside the lock
  std::shared_ptr<Logger> Get(int level) {
    std::lock_guard lock(mu);
    return by_level[level];
  }
};

Loggers& All() {
  static Loggers* l = new Loggers();  // lives to the end of the process
  return *l;
}

}  // namespace

void Initialize(const Context& ctx, const std::string& service_type) {
  StopForwarders();
  SetServiceType(service_type);
  InitLoggers(FdWriter(2), FdWriter(1), FdWriter(2), FdWriter(2));
  ResetShipQueues();
  if (service_type == "collector") StartForwarders(ctx);
}

void InitLoggers(std::shared_ptr<Writer> debug, std::shared_ptr<Writer> info,
                 std::shared_ptr<Writer> warn, std::shared_ptr<Writer> error) {
  All().Make(std::move(debug), std::move(info), std::move(warn), std::move(error));
}

std::shared_ptr<Logger> GetLogger(Level level) { return All().Get(static_cast<int>(level)); }

bool IsDebug(const Context& ctx) {
  return collector::flags::InitDev() || debug_on.load(std::memory_order_relaxed) ||
         internal::tolmapi::GetDeviceLogging(ctx) || internal::tolmapi::GetDebugLogging(ctx);
}

void DebugTrue() { debug_on.store(true); }
void SetDebug(bool on) { debug_on.store(on); }
bool GetDebug() { return debug_on.load(); }

namespace detail {

ErrMsg Write(Level level, const Ctx& c, const std::string_view* format,
             std::span<const library::format::Arg> args, const ErrMsg& line_err,
             const LogDataMap* data) {
  std::string msg =
      format ? library::format::Vsprintf(*format, args) : library::format::Vsprint(args);
  std::string masked = GetLogger(level)->Output(c.ctx, c.where, msg, line_err, data);
  if (level != Level::kWarn && level != Level::kError) return nullptr;
  if (line_err) return line_err;
  // Built from the masked text: the value may travel on to the collector.
  return level == Level::kWarn ? library::errors::UIWarn(masked, c.where)
                               : library::errors::UIError(masked, c.where);
}

}  // namespace detail

void Log(Ctx c, const library::errors::PlainErr& err) {
  if (!err) return;
  ErrMsg e = library::errors::AsErrMsg(err);
  if (!e) e = library::errors::Error(err, c.where);
  Level level;
  switch (e->GetLevel()) {
    case library::errors::kLevelError:
      level = Level::kError;
      break;
    case library::errors::kLevelWarn:
      level = Level::kWarn;
      break;
    case library::errors::kLevelInfo:
      level = Level::kInfo;
      break;
    case library::errors::kLevelDebug:
      if (!IsDebug(c.ctx)) return;
      level = Level::kDebug;
      break;
    default:
      return;
  }
  GetLogger(level)->Output(c.ctx, c.where, e->Msg(), e, nullptr);
}

Time Since(Ctx c, std::string_view text, Time start) {
  Time now = Now();
  Debugf(c, "%v - duration:%v", text, now.Sub(start));
  return now;
}

}  // namespace collector::log
