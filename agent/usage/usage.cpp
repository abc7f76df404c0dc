#include "agent/usage/usage.h"

#include "collector/log/log.h"
#include "internal/tolmapi/tolmapi.h"

namespace agent::usage {

namespace log = collector::log;

library::runtime::Item StartUsage(const internal::tolmapi::Context& ctx, const UsageOps& ops,
                                  library::runtime::Runtime& rt) {
  // The trace id keeps the address of the start, even when the address changes later.
  const auto base = internal::tolmapi::WithTraceID(ctx, "SendUsage/" + ops.current().addr);
  library::runtime::Item item = rt.NewItem("SendUsage", [base, ops](std::stop_token stop) {
    const auto uctx = internal::tolmapi::WithStop(base, stop);
    const UsageSource report = ops.current();
    log::Debug(uctx, "sending usage request to collector");
    if (auto err = ops.send(uctx, report); err && !stop.stop_requested()) {
      log::Warnf(uctx, "unable to send usage data to collector - err:%v\n", err);
    }
  });
  item.Every(usageCheckInterval);
  return item;
}

}  // namespace agent::usage
