#include "agent/dispatch/ping.h"

#include "collector/log/log.h"
#include "library/clock/clock.h"
#include "library/format/format.h"

namespace agent::dispatch {

namespace log = collector::log;

void PingCollector(const internal::tolmapi::Context& ctx, const PingOps& ops,
                   library::clock::Clock& clk) {
  library::clock::Time start = clk.Now();
  log::Debug(ctx, "pinging collector");
  auto [reply, err] = ops.send(ctx, start);
  if (err) {
    log::Warnf(ctx, "unable to ping collector - err:%v\n", err);
    return;
  }
  library::clock::Time stamp;
  auto decoded = ops.decode(reply ? reply->body() : std::string());
  if (decoded.err) {
    log::Errorf(ctx, "unable to decode response - err:%v\n", decoded.err);
  } else {
    stamp = decoded.timestamp;
  }
  library::clock::Time now = clk.Now();
  log::Debugf(ctx, "ping duration: %v latency: %v\n", library::format::DurationText(now.Sub(start)),
              library::format::DurationText(now.Sub(stamp)));
}

}  // namespace agent::dispatch
