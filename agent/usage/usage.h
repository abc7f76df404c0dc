// The usage heartbeat: tells the collector every 30 minutes that this agent is in use,
// identified by its address and merge id.
#pragma once

#include <functional>
#include <string>

#include "internal/tolmapi/context.h"
#include "library/clock/clock.h"
#include "library/errors/errors.h"
#include "library/runtime/runtime.h"

namespace agent::usage {

inline constexpr library::clock::Duration usageCheckInterval = std::chrono::minutes(30);

// What one report carries, read from the agent configuration for every report.
struct UsageSource {
  std::string addr;
  std::string merge_id;
};

struct UsageOps {
  std::function<UsageSource()> current;
  // Sends the report as "MsgUsage"; the reply is not examined.
  std::function<library::errors::ErrMsg(const internal::tolmapi::Context&, const UsageSource&)>
      send;
};

// The heartbeat, as an item of rt: the first report at once, the next ones usageCheckInterval
// after the end of the previous send on rt's clock. A failed send is logged and not retried. It
// holds no thread between reports. The reports end when the item is stopped (or every copy of
// it dropped) or the runtime stops; a send in progress then ends with its context.
[[nodiscard]] library::runtime::Item StartUsage(const internal::tolmapi::Context& ctx,
                                                const UsageOps& ops, library::runtime::Runtime& rt);

}  // namespace agent::usage
