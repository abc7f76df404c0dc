// A connection client for the file steps' tests: each command line is answered by a function,
// and every line is recorded.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "collector/client/connclient/connclient.h"

namespace collector::executor::executorfile::testing {

namespace cc = collector::client::connclient;

struct Answer {
  std::string content;
  int64_t exit_code = 0;
  library::errors::ErrMsg err = nullptr;
};

class ScriptedClient final : public cc::ConnClientBase<cc::ConnClient> {
 public:
  using Script = std::function<Answer(const std::string& line)>;
  explicit ScriptedClient(Script script = {}) : script_(std::move(script)) {
    Device = std::make_shared<cc::DeviceConfig>();
    Device->Addr = "10.9.8.7";
    ConnClientType.Set(std::string(cc::kConnTypeCommand));
  }
  cc::ExecuteCommandResult ExecuteCommand(const cc::Context& ctx, const std::string& line,
                                          const cc::ExecuteCommandOptions& options) override {
    {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
      sudo_.push_back(options.GetSudo());
    }
    Answer a = script_ ? script_(line) : Answer{};
    return {ctx, a.content, line, false, a.exit_code, options.GetSudo(), a.err};
  }
  library::errors::ErrMsg Close(const cc::Context&, bool) override {
    MarkClosed();
    return nullptr;
  }
  std::string GetConnProtocolType() const override { return "ssh"; }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<bool> Sudo() {
    std::lock_guard lock(mu_);
    return sudo_;
  }

 private:
  Script script_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<bool> sudo_;
};

}  // namespace collector::executor::executorfile::testing
