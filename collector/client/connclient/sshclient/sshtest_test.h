// The set-up of the SSH clients' tests against a real sshd: short retry waits, a log capture,
// a known-hosts file of the suite's own, and clients made from a password credential.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "collector/client/connclient/semaphore.h"
#include "collector/client/connclient/sshclient/sshclient.h"
#include "collector/client/connclientshell/connclientshell.h"
#include "collector/log/capture_test.h"
#include "internal/tolmapi/tolmapi.h"
#include "library/runtime/runtime.h"

namespace collector::client::connclient::sshclient {

using namespace std::chrono_literals;
namespace api = internal::tolmapi;

// A fresh directory under the temporary directory, removed with the object.
struct TempDir {
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sshclient.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

// The whole content of the file at path ("" when it cannot be read).
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline Timing FastSSH() {
  Timing t;
  t.dial_retry = 20ms;
  t.session_retry = 20ms;
  t.shell_retry = 20ms;
  return t;
}

inline connclientshell::Timing FastShell() {
  connclientshell::Timing t;
  t.login_wait = 5s;
  t.prompt_wait = 1s;
  t.flush_quiet = 300ms;
  t.flush_limit = 5s;
  t.privilege_wait = 5s;
  t.recover_wait = 1s;
  t.extra_read_wait = 500ms;
  return t;
}

class SSHTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetTiming(FastSSH());
    connclientshell::SetTiming(FastShell());
    log_ = collector::log::CaptureAllLevels();
    SetKnownHostsFile(dir_.path + "/known_hosts");
  }
  void TearDown() override {
    ResetTiming();
    connclientshell::ResetTiming();
  }

  static std::shared_ptr<DeviceConfig> Device(const std::string& conn_type,
                                              const std::string& device_type = "networkos") {
    auto d = std::make_shared<DeviceConfig>();
    d->Addr = "127.0.0.1";
    d->ConnType = conn_type;
    d->DeviceType = device_type;
    return d;
  }

  static std::shared_ptr<const SSHConfig> Config(const std::string& user,
                                                 const std::string& password) {
    AccessConfig a;
    a.Username = user;
    a.Password = library::encryption::EncryptedString(password);
    auto r = GetSSHConfig(Context(), a, 10s);
    return r.config;
  }

  // A context holding the device and a raw transcript cell.
  Context Ctx(const std::shared_ptr<DeviceConfig>& device) {
    raw_ = api::NewCell<std::string>();
    return api::InitSessionContextStates(
        api::WithRaw(api::WithDeviceConfig(Context(), device), raw_));
  }

  // Connects with the password; the returned context holds the serving client.
  NewResult Connect(const Context& ctx, const std::shared_ptr<DeviceConfig>& device, int port,
                    const std::string& user, const std::string& password,
                    const std::string& privileged = "") {
    return NewSSHClient(ctx, Config(user, password), device, port, user,
                        library::encryption::EncryptedString(password),
                        library::encryption::EncryptedString(privileged), 60s, 10s,
                        library::runtime::Default());
  }

  static ExecuteCommandOption Timeout(std::chrono::nanoseconds d) {
    ExecuteCommandOption o;
    o.Timeout = d;
    return o;
  }

  TempDir dir_;
  std::shared_ptr<collector::log::CaptureWriter> log_;
  api::CellRef<std::string> raw_;
};

}  // namespace collector::client::connclient::sshclient
