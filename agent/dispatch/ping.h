// The ping: how long one request takes to the collector and back, asked for by the collector
// with a "MsgPing" on the dispatch stream.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "collector/grpc/protobuf/agent_pb.h"
#include "internal/tolmapi/context.h"
#include "library/clock/clock.h"
#include "library/clock/time.h"
#include "library/errors/errors.h"

namespace agent::dispatch {

struct [[nodiscard]] PingSendResult {
  std::shared_ptr<::agent::ResponseMsg> msg;
  library::errors::ErrMsg err;
};
struct [[nodiscard]] PingDecodeResult {
  library::clock::Time timestamp;
  library::errors::ErrMsg err;
};

// How a ping goes on the link: send a "MsgPing" stamped with the start time, and read the
// time stamp of the "MsgPing" in the reply's body.
struct PingOps {
  std::function<PingSendResult(const internal::tolmapi::Context&, library::clock::Time start)> send;
  std::function<PingDecodeResult(const std::string& body)> decode;
};

// One ping; logs its duration (on clk) and the latency counted from the collector's time stamp.
void PingCollector(const internal::tolmapi::Context& ctx, const PingOps& ops,
                   library::clock::Clock& clk);

}  // namespace agent::dispatch
