// Helpers of the engine's tests. A connection client: each command line gets a scripted answer (the
// answers of one line are given in turn, the last one repeated), and every call is recorded
// with its options.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "collector/client/connclient/connclient.h"
#include "internal/messagetypes/device/device.h"
#include "internal/messagetypes/service/service.h"
#include "library/errors/errors.h"

namespace collector::executor::executorcmd::testing {

namespace cc = collector::client::connclient;

struct Answer {
  Answer(std::string content = "", int64_t exit_code = 0, bool timedout = false,
         library::errors::ErrMsg err = nullptr)
      : content(std::move(content)),
        exit_code(exit_code),
        timedout(timedout),
        err(std::move(err)) {}
  std::string content;
  int64_t exit_code;
  bool timedout;
  library::errors::ErrMsg err;
};

class ScriptedClient final : public cc::ConnClientBase<cc::ConnClient> {
 public:
  struct Call {
    std::string line;
    cc::ExecuteCommandOptions options;
  };

  explicit ScriptedClient(std::string conn_type = std::string(cc::kConnTypeCommand),
                          std::string protocol = "scripted")
      : protocol_(std::move(protocol)) {
    ConnClientType.Set(std::move(conn_type));
    Device = std::make_shared<cc::DeviceConfig>();
    Device->Addr = "10.9.8.7";
  }

  // The answers to a line, in turn; the last one stays.
  void Script(const std::string& line, std::vector<Answer> answers) {
    script_[line] = std::deque<Answer>(answers.begin(), answers.end());
  }

  cc::ExecuteCommandResult ExecuteCommand(const cc::Context& ctx, const std::string& line,
                                          const cc::ExecuteCommandOptions& options) override {
    calls.push_back({line, options});
    Answer a;
    if (auto it = script_.find(line); it != script_.end() && !it->second.empty()) {
      a = it->second.front();
      if (it->second.size() > 1) it->second.pop_front();
    } else {
      a.content = "ran:" + line;
    }
    return {ctx, a.content, line, a.timedout, a.exit_code, options.GetSudo(), a.err};
  }
  library::errors::ErrMsg Close(const cc::Context&, bool) override { return nullptr; }
  std::string GetConnProtocolType() const override { return protocol_; }

  // The lines run, in order.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.line);
    return out;
  }

  std::vector<Call> calls;

 private:
  std::string protocol_;
  std::map<std::string, std::deque<Answer>> script_;
};

// A step running line, and a sequence of steps.
inline internal::messagetypes::service::Command Cmd(std::string line) {
  internal::messagetypes::service::Command c;
  c.CommandLine = std::move(line);
  return c;
}
inline internal::messagetypes::service::CommandSequence Seq(
    std::string name, std::vector<internal::messagetypes::service::Command> commands) {
  internal::messagetypes::service::CommandSequence s;
  s.Name = std::move(name);
  s.Commands = std::move(commands);
  return s;
}

}  // namespace collector::executor::executorcmd::testing
