// The validation handlers: which device and test request id a run gets, the local credential,
// Force, and the requests that run nothing.
#include "agent/discovery/validation.h"

#include <gtest/gtest.h>

#include "collector/client/serviceclient/recording_test.h"
#include "collector/discovery/validation.h"
#include "collector/localhost/localhost.h"
#include "collector/log/capture_test.h"
#include "internal/messagetypes/changeservice/validation.h"
#include "library/runtime/join_test.h"  // the handlers run their workers on it

namespace agent::discovery {
namespace {

namespace changeservice = internal::messagetypes::changeservice;
namespace serviceclient = collector::client::serviceclient;
using internal::messagetypes::device::DeviceConfig;

// Workers that report an empty result at once.
class ReportingHost : public collector::localhost::LocalHostIF {
 public:
  void GetPlatformValidation(const Context&,
                             std::shared_ptr<collector::client::connclient::ConnClient>,
                             collector::localhost::ResultQueue completion,
                             collector::localhost::AbortQueue, const std::string&,
                             int64_t) override {
    (void)completion.Send(std::make_shared<changeservice::DeviceValidationResult>());
  }
  void GetRegValidation(const Context&, std::shared_ptr<collector::client::connclient::ConnClient>,
                        collector::localhost::ResultQueue results, const std::string&,
                        const dmsg::MsgRegValidation&) override {
    (void)results.Send(std::make_shared<changeservice::RegValidationResult>());
  }
};

std::shared_ptr<DeviceConfig> Device(const std::string& addr, const std::string& protocol) {
  auto d = std::make_shared<DeviceConfig>();
  d->Addr = addr;
  d->DeviceProtocol = protocol;
  return d;
}

class HandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = collector::localhost::Set(std::make_shared<ReportingHost>());
    serviceclient::SetClient(client_);
  }
  void TearDown() override {
    serviceclient::SetClient(nullptr);
    collector::localhost::Set(old_);
    while (collector::discovery::ResultChan().TryReceive()) {
    }
  }
  std::shared_ptr<collector::log::CaptureWriter> log_ = collector::log::CaptureAllLevels();
  std::shared_ptr<serviceclient::RecordingClient> client_ =
      std::make_shared<serviceclient::RecordingClient>();
  std::shared_ptr<collector::localhost::LocalHostIF> old_;
};

TEST_F(HandlersTest, ADeviceValidationRunsTheFirstDeviceUnderANewId) {
  dmsg::MsgDevicesValidation msgs;
  msgs.ValidationDevices = {{Device("127.0.0.1", "agent"), nullptr, false},
                            {Device("10.0.0.2", "agent"), nullptr, false},
                            {Device("10.0.0.3", "agent"), nullptr, false}};
  msgs.MsgDeviceValidationOptions.Force = true;
  std::vector<std::string> quit;
  DeviceValidation({}, msgs, [&](const Context&, const std::shared_ptr<dmsg::ValidationDevice>& d) {
    quit.push_back(d->Device->Addr);
  });
  EXPECT_EQ(quit, std::vector<std::string>{"127.0.0.1"});
  ASSERT_EQ(client_->got.size(), 1u);
  const auto& s = client_->got[0];
  EXPECT_TRUE(s.success);
  EXPECT_EQ(s.device->Device->Addr, "127.0.0.1");
  EXPECT_EQ(s.test_request_id.size(), 36u) << s.test_request_id;
  // Without a credential the request gets the local one, which the run then uses.
  ASSERT_NE(s.device->Access, nullptr);
  EXPECT_EQ(s.device->Access->Name, "collector-local");
  auto r = std::dynamic_pointer_cast<changeservice::DeviceValidationResult>(s.result);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->CredentialType, internal::messagetypes::access::CredentialTypeLocal);

  client_->got.clear();
  DeviceValidation({}, dmsg::MsgDevicesValidation{});
  EXPECT_TRUE(client_->got.empty());
}

TEST_F(HandlersTest, RegistryValidationsAreOnlyOfTheAgentsHost) {
  dmsg::MsgRegValidation reg;
  reg.TestRequestID = "reg-1";
  reg.ValidationDevice.Device = Device("10.0.0.9", "ssh");
  RegValidation({}, reg);
  EXPECT_TRUE(client_->got.empty());
  EXPECT_EQ(log_->Count("registry validation of device 10.0.0.9 not run"), 1);

  // A file validation of that device goes to the remote run (which finds no credential that
  // could reach it: the device has no port).
  dmsg::MsgFileValidation file;
  file.TestRequestID = "file-1";
  file.ValidationDevice.Device = Device("10.0.0.9", "ssh");
  FileValidation({}, file);
  ASSERT_EQ(client_->got.size(), 1u);
  EXPECT_FALSE(client_->got[0].success);
  EXPECT_EQ(client_->got[0].type, "file");
  EXPECT_EQ(client_->got[0].detail, "no valid access credentials");
  client_->got.clear();

  reg.ValidationDevice.Device = Device("127.0.0.1", "agent");
  RegValidation({}, reg);
  ASSERT_EQ(client_->got.size(), 1u);
  EXPECT_EQ(client_->got[0].test_request_id, "reg-1");
  EXPECT_EQ(client_->got[0].type, "reg");
}

}  // namespace
}  // namespace agent::discovery
