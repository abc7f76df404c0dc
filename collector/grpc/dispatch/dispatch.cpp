#include "collector/grpc/dispatch/dispatch.h"

#include <map>
#include <mutex>

namespace collector::grpc::dispatch {

namespace errors = library::errors;
using library::chans::Status;

namespace {

std::mutex mu;
std::map<std::string, AgentRegistrationChannel>& agentRegistrationChannels() {
  static std::map<std::string, AgentRegistrationChannel> m;
  return m;
}

}  // namespace

void AddAgentRegistrationChannel(AgentRegistrationChannel channel) {
  std::lock_guard lock(mu);
  std::string key = channel.MergeID;
  agentRegistrationChannels().insert_or_assign(std::move(key), std::move(channel));
}

void Reset() {
  std::lock_guard lock(mu);
  agentRegistrationChannels().clear();
}

DispatchChanResult GetDispatchChan(const std::string& merge_id) {
  std::lock_guard lock(mu);
  auto& m = agentRegistrationChannels();
  auto it = m.find(merge_id);
  if (it == m.end()) {
    return {DispatchQueue(), errors::Errorf("dispatch channel for mergeID:%v not found", merge_id)};
  }
  return {it->second.DispatchChan, nullptr};
}

std::size_t GetNumAgents() {
  std::lock_guard lock(mu);
  return agentRegistrationChannels().size();
}

namespace detail {

DispatchChanResult FindQueue(const std::string& merge_id) {
  if (merge_id.empty()) return {DispatchQueue(), errors::UIError("Missing mergeID")};
  return GetDispatchChan(merge_id);
}

ErrMsg Enqueue(const internal::tolmapi::Context& ctx, const std::string& merge_id,
               DispatchQueue& chan, internal::messagetypes::agent::RequestMsgResult built) {
  if (built.err) return built.err;
  switch (chan.Send(std::move(built.msg), ctx.StopToken())) {
    case Status::kOk:
      return nullptr;
    case Status::kStopped:
      if (auto cerr = ctx.Err(); cerr) return errors::Wrap(cerr, "dispatching message");
      return errors::Errorf("dispatching message to mergeID:%v: canceled", merge_id);
    default:
      return errors::Errorf("dispatch channel for mergeID:%v is closed", merge_id);
  }
}

}  // namespace detail

}  // namespace collector::grpc::dispatch
