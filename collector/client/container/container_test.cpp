// The container check through the shell engine, against the fake device answering for its
// containers.

#include "collector/client/container/container.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "collector/client/connclientshell/connclientshell.h"
#include "collector/discovery/classifier/classifier.h"
#include "collector/log/capture_test.h"
#include "internal/messagetypes/class/class.h"
#include "internal/messagetypes/device/device.h"
#include "internal/tolmapi/tolmapi.h"
#include "tools/fakedevice/ptyshell.h"
#include "tools/testsupport/tempdir.h"

namespace collector::client::container {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace api = internal::tolmapi;
namespace classifier = collector::discovery::classifier;
using internal::messagetypes::class_::Container;
using internal::messagetypes::device::DeviceConfig;

constexpr std::string_view kFixture = R"(# containers on the host
hostname dockerhost
command show container web
web: running, up 3 days
end
command show container db
db: exited (1) 2 hours ago
end
)";

class ContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    using connclientshell::Timing;
    Timing t;
    t.flush_quiet = 150ms;
    t.prompt_wait = 600ms;
    connclientshell::SetTiming(t);
    log_ = collector::log::CaptureAllLevels();
    std::ofstream(dir_ / "fixture") << kFixture;
    device_ = std::make_shared<DeviceConfig>();
    device_->DeviceType = "networkos";
    device_->ContainerProtocol = "docker";
    device_->HostPrivilegeType = "sudo";
    ctx_ = api::InitSessionContextStates(api::WithDeviceConfig(Context(), device_));
    def_ = std::make_shared<Container>();
    def_->ConnectType = "commandline";
    def_->RunningCommand = "show container $device{containerid}";
    def_->RunningValidateRegex = R"($device{containerid}: running\b)";
    def_->RunningValidateExitCode = -1;
    classifier::SetContainerProtocols({{"docker", def_}});
  }
  void TearDown() override {
    if (shell_) (void)shell_->Close(Context(), true);
    classifier::SetContainerProtocols({});
    connclientshell::ResetTiming();
  }

  ErrMsg Check(const std::string& container_id) {
    device_->ContainerID = container_id;
    tools::fakedevice::PtyProgram p;
    p.argv = {tools::fakedevice::FakeDeviceBin(), "--fixture", (dir_ / "fixture").string()};
    ErrMsg err;
    if (shell_) (void)shell_->Close(Context(), true);
    shell_ = tools::fakedevice::PtyShell::Start(p, device_, {}, &err);
    EXPECT_EQ(err, nullptr);
    return CheckContainerRunning(ctx_, *shell_);
  }

  tools::testsupport::TempDir tmp_{"container"};
  fs::path dir_ = tmp_.path();
  std::shared_ptr<collector::log::CaptureWriter> log_;
  std::shared_ptr<DeviceConfig> device_;
  std::shared_ptr<Container> def_;
  Context ctx_;
  std::shared_ptr<tools::fakedevice::PtyShell> shell_;
};

TEST_F(ContainerTest, RunningAndNotRunning) {
  EXPECT_EQ(Check("web"), nullptr);
  // The check ran on the host with raised privileges: the device's enable mode.
  EXPECT_NE(shell_->Typed().find("enable\r"), std::string::npos);
  EXPECT_NE(shell_->Typed().find("show container web\r"), std::string::npos);

  auto err = Check("db");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "CheckContainerRunning - containerID:db is not running\n");
  EXPECT_EQ(err->Msg(), "CheckContainerRunning - containerID:db is not running\n");
}

TEST_F(ContainerTest, ExitCodeRule) {
  // A shell on a device other than a server reports exit code 0.
  def_->RunningValidateRegex = "";
  def_->RunningValidateExitCode = 0;
  EXPECT_EQ(Check("db"), nullptr);
  def_->RunningValidateExitCode = 1;
  auto err = Check("web");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "containerID:web is not running\n");
}

TEST_F(ContainerTest, NothingToCheck) {
  struct Case {
    std::string name;
    std::string container_id;
    std::string protocol;
    std::string connect_type;
  };
  const std::vector<Case> cases = {
      {"no container", "", "docker", "commandline"},
      {"no definition", "web", "lxc", "commandline"},
      {"no way in", "web", "docker", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    device_->ContainerProtocol = c.protocol;
    def_->ConnectType = c.connect_type;
    EXPECT_EQ(Check(c.container_id), nullptr);
    EXPECT_EQ(shell_->Typed(), "");  // nothing was run
  }
}

TEST_F(ContainerTest, MissingCommandAndEmptyMatch) {
  def_->RunningCommand = "";
  auto err = Check("web");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "container check - RunningCommand not defined\n");

  // An expression that matches only the empty text counts as no match.
  def_->RunningCommand = "show container web";
  def_->RunningValidateRegex = "x*";
  err = Check("web");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "CheckContainerRunning - containerID:web is not running\n");
}

}  // namespace
}  // namespace collector::client::container
