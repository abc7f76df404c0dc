// The process-wide connected flag: true while the service is registered with its upstream.
// In the agent only the dispatch registration loop writes it; the job engine and the log
// forwarders read it.
#pragma once

#include <atomic>

namespace collector::client::tolmclient::status {

inline std::atomic<bool>& connected() {
  static std::atomic<bool> flag{false};
  return flag;
}

inline bool Connected() { return connected().load(); }
inline void SetConnected(bool on) { connected().store(on); }

}  // namespace collector::client::tolmclient::status
