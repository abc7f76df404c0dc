// Start-up of the collector link's dispatch side: connects, installs the agent's submitter,
// starts the registration loop and the usage heartbeat, and returns once the first
// registration has succeeded. The handlers of the agent's messages are installed here.
#pragma once

#include <memory>
#include <stop_token>

#include "agent/client/collectorclient/collectorclient.h"
#include "agent/config/config.h"
#include "agent/dispatch/listener.h"

namespace agent::dispatch {

using client::collectorclient::CollectorClient;

// Returns the link client once the agent is registered; a client that cannot be made ends the
// process with exit code 1.
std::shared_ptr<CollectorClient> Initialize(const Context& ctx, const config::AgentConfig& agent);

// The registration and receive loop over the link client, with the registration message built
// from the agent configuration as it is when the loop starts. Runs until stop is requested
// (never, in the agent).
void RegisterAgentDispatchChannel(const Context& ctx, const std::shared_ptr<CollectorClient>& c,
                                  library::chans::WaitGroup& gate, std::stop_token stop = {});

// The usage heartbeat over the process-wide link client.
void SendUsage(const Context& ctx, std::stop_token stop = {});

// The router with the handlers of the agent's messages.
Router& DispatchRouter();

// The dispatch stream over the gRPC link client.
class GrpcDispatchLink : public DispatchLink {
 public:
  // A stop request cancels the open stream.
  explicit GrpcDispatchLink(std::shared_ptr<CollectorClient> c, std::stop_token stop = {})
      : client_(std::move(c)), stop_(std::move(stop)) {}
  OpenResult Register(const Context& ctx, const ::agent::RequestMsg& registration) override;
  bool IsHandshakeFailure(const ErrMsg& err) override;

 private:
  std::shared_ptr<CollectorClient> client_;
  std::stop_token stop_;
};

// The registration message: the address and merge id, encoded without encryption.
::agent::RequestMsg RegistrationMsg(const config::AgentConfig& agent);

}  // namespace agent::dispatch
