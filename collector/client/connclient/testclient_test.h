// A connection client for tests that has no connection behind it: it reports the protocol it is
// made with and counts the closes that closed it.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "collector/client/connclient/connclient.h"

namespace collector::client::connclient {

class TestClient final : public ConnClientBase<ConnClient> {
 public:
  static constexpr std::string_view kTypeName = "connclient.TestClient";
  explicit TestClient(std::string protocol = "ssh") : protocol_(std::move(protocol)) {}

  ErrMsg Close(const Context&, bool) override {
    if (MarkClosed()) closes.fetch_add(1);
    return nullptr;
  }
  ExecuteCommandResult ExecuteCommand(const Context& ctx, const std::string&,
                                      const ExecuteCommandOptions&) override {
    ExecuteCommandResult r;
    r.ctx = ctx;
    return r;
  }
  std::string GetConnProtocolType() const override { return protocol_; }

  std::atomic<int> closes{0};

 private:
  std::string protocol_;
};

}  // namespace collector::client::connclient
