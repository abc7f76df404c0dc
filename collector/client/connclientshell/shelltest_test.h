// The set-up of the engine's tests: short waits, a log capture, a request context with the
// device record and a raw transcript cell, shells on pseudo-terminals, and a taker of content
// in pieces.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "collector/client/connclientshell/connclientshell.h"
#include "collector/executor/commandcontent/contentstream.h"
#include "collector/log/capture_test.h"
#include "internal/messagetypes/device/device.h"
#include "internal/tolmapi/tolmapi.h"
#include "tools/fakedevice/ptyshell.h"

namespace collector::client::connclientshell {

using tools::fakedevice::Credentials;
using tools::fakedevice::PtyShell;
using DeviceConfig = internal::messagetypes::device::DeviceConfig;

// Waits short enough for a quick suite; the quiet time that ends a line stays the real one.
inline Timing Fast() {
  using namespace std::chrono_literals;
  Timing t;
  t.login_wait = 5s;
  t.prompt_wait = 600ms;
  t.flush_quiet = 150ms;
  t.flush_limit = 5s;
  t.privilege_wait = 3s;
  t.recover_wait = 1s;
  t.extra_read_wait = 400ms;
  return t;
}

// A taker of content in pieces: what it was given, and how often.
struct Taken final : collector::executor::commandcontent::ContentSink {
  std::string text;
  int writes = 0;
  void Write(std::string_view piece) override {
    text.append(piece);
    ++writes;
  }
  void Restart() override { text.clear(); }
};

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetTiming(Fast());
    log_ = collector::log::CaptureAllLevels();
    device_ = std::make_shared<DeviceConfig>();
    device_->DeviceType = "networkos";
    device_->PrivilegeType = "sudo";
    raw_ = internal::tolmapi::NewCell<std::string>();
    ctx_ =
        internal::tolmapi::WithRaw(internal::tolmapi::WithDeviceConfig(Context(), device_), raw_);
  }
  void TearDown() override {
    for (auto& s : shells_) (void)s->Close(Context(), true);
    ResetTiming();
  }

  std::shared_ptr<PtyShell> Start(tools::fakedevice::PtyProgram program, Credentials creds) {
    ErrMsg err;
    auto shell = PtyShell::Start(program, device_, std::move(creds), &err);
    EXPECT_EQ(err, nullptr);
    if (shell) shells_.push_back(shell);
    return shell;
  }

  // The fake device with the given options.
  std::shared_ptr<PtyShell> StartDevice(std::vector<std::string> args, Credentials creds) {
    tools::fakedevice::PtyProgram p;
    p.argv = {tools::fakedevice::FakeDeviceBin()};
    p.argv.insert(p.argv.end(), args.begin(), args.end());
    return Start(p, std::move(creds));
  }

  // A context of a session: it holds the "isenabled" cell the elevation writes.
  Context Session() const { return internal::tolmapi::InitSessionContextStates(ctx_); }
  // The option that asks for elevation.
  static connclient::ExecuteCommandOption Sudo(bool ignore_privilege_type = false) {
    connclient::ExecuteCommandOption o;
    o.Sudo = true;
    o.IgnorePrivilegeType = ignore_privilege_type;
    return o;
  }

  std::shared_ptr<collector::log::CaptureWriter> log_;
  std::shared_ptr<DeviceConfig> device_;
  internal::tolmapi::CellRef<std::string> raw_;
  Context ctx_;
  std::vector<std::shared_ptr<PtyShell>> shells_;
};

}  // namespace collector::client::connclientshell
