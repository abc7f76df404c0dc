// WindowsValidation on a scripted host and a recording service client, in virtual time: each
// way a run ends, its status, what it submits, and a worker that reports too late.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "collector/client/serviceclient/recording_test.h"
#include "collector/discovery/validation.h"
#include "collector/localhost/localhost.h"
#include "collector/log/capture_test.h"
#include "internal/messagetypes/changeservice/validation.h"
#include "library/clock/clock.h"
#include "library/runtime/runtime.h"
#include "tools/testsupport/wait.h"

namespace collector::discovery {
namespace {

using namespace std::chrono_literals;
namespace changeservice = internal::messagetypes::changeservice;
namespace dmsg = internal::messagetypes::dispatch::discovery;

using internal::messagetypes::device::DeviceConfig;
using library::errors::ErrMsg;
using validationrequest::NewValidationRequest;
using validationrequest::ValidationRequestStatus;

// A host whose platform worker does what the test says: report a result, abort with a text, or
// wait for the test's go and then report (a worker that outlives its run).
class ScriptedHost : public localhost::LocalHostIF {
 public:
  void GetPlatformValidation(const Context&, std::shared_ptr<client::connclient::ConnClient> conn,
                             localhost::ResultQueue completion, localhost::AbortQueue abort,
                             const std::string& protocol, int64_t port) override {
    seen_conn_type = conn ? conn->GetConnType() : "";
    seen_protocol = protocol;
    seen_port = port;
    if (late) go.wait(false);
    if (!abort_text.empty()) {
      late_sent = abort.Send(library::errors::Error(abort_text)) == library::chans::Status::kOk;
      return;
    }
    late_sent = completion.Send(std::make_shared<changeservice::DeviceValidationResult>()) ==
                library::chans::Status::kOk;
  }
  std::string abort_text;
  bool late = false;
  std::atomic<bool> go{false};
  std::atomic<bool> late_sent{true};
  std::string seen_conn_type, seen_protocol;
  int64_t seen_port = -1;
};

// A request of a type that has no worker.
struct BogusValidation final : dmsg::MsgValidation {
  dmsg::ValidationDevice ValidationDevice;
  std::vector<dmsg::AccessRef> GetAccesses() const override { return {}; }
  dmsg::MsgDeviceValidationOptions GetOptions() const override { return {}; }
  std::string GetType() const override { return "bogus"; }
  dmsg::ValidationDevice GetValidationDevice() const override { return ValidationDevice; }
};

class WindowsValidationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = collector::log::CaptureAllLevels();
    old_host_ = localhost::Set(host_);
    client::serviceclient::SetClient(client_);
    while (ResultChan().TryReceive()) {
    }
  }
  void TearDown() override {
    rt_.RequestStop();
    rt_.Join();
    client::serviceclient::SetClient(nullptr);
    localhost::Set(old_host_);
  }
  std::shared_ptr<ValidationRequest> PlatformRequest() {
    auto msg = std::make_shared<dmsg::MsgDeviceValidation>();
    msg->ValidationDevice.Device = std::make_shared<DeviceConfig>();
    msg->ValidationDevice.Device->Addr = "10.1.2.3";
    msg->ValidationDevice.Device->DeviceProtocol = "agent";
    return NewValidationRequest(msg, "test-req-1");
  }
  // Runs the request on a thread of the test, moving virtual time on by `advance` once the run
  // waits; gives the request back from the result queue.
  std::shared_ptr<ValidationRequest> Run(std::shared_ptr<ValidationRequest> req,
                                         library::clock::Duration advance = {}) {
    std::thread t([&] { WindowsValidation({}, req, rt_); });
    if (advance > library::clock::Duration::zero()) {
      EXPECT_TRUE(clock_.BlockUntilWaiters(1));
      clock_.Advance(advance);
    }
    t.join();
    auto back = ResultChan().TryReceive();
    EXPECT_TRUE(back);
    EXPECT_EQ(ActiveValidationCount().load(), 0);
    return back ? *back : nullptr;
  }

  std::shared_ptr<collector::log::CaptureWriter> log_;
  library::clock::FakeClock clock_;
  library::runtime::Runtime rt_{clock_, 4, 16};
  std::shared_ptr<ScriptedHost> host_ = std::make_shared<ScriptedHost>();
  std::shared_ptr<client::serviceclient::RecordingClient> client_ =
      std::make_shared<client::serviceclient::RecordingClient>();
  std::shared_ptr<localhost::LocalHostIF> old_host_;
};

TEST_F(WindowsValidationTest, AResultIsSubmittedWithTheBuiltInCredentialsType) {
  auto req = PlatformRequest();
  auto back = Run(req);
  ASSERT_EQ(back, req);
  EXPECT_EQ(req->Status, validationrequest::VRSuccess);
  EXPECT_EQ(req->ValidationStartAt, clock_.Now());
  ASSERT_EQ(client_->got.size(), 1u);
  const auto& s = client_->got[0];
  EXPECT_TRUE(s.success);
  EXPECT_EQ(s.type, "platform");
  EXPECT_EQ(s.test_request_id, "test-req-1");
  auto r = std::dynamic_pointer_cast<changeservice::DeviceValidationResult>(s.result);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->CredentialType, internal::messagetypes::access::CredentialTypeLocal);
  EXPECT_EQ(r->ConnType, "local");
  // The built-in credential is the run's alone.
  EXPECT_EQ(s.device->Access, nullptr);
  EXPECT_EQ(host_->seen_conn_type, "local");
  EXPECT_EQ(host_->seen_protocol, "agent");
  EXPECT_EQ(host_->seen_port, 0);
  EXPECT_EQ(log_->Count("platform windows validation completed - addr:10.1.2.3 container: "
                        "status:success duration:0s active:0"),
            1);
}

TEST_F(WindowsValidationTest, AbortsAndTheTimeLimitFailWithTheirStepLog) {
  struct Case {
    std::string abort_text;
    bool bogus;
    ValidationRequestStatus status;
    std::string detail, step;
  } cases[] = {
      {"ssh timeout reached", false, validationrequest::VRFailedRetry, "validation aborted",
       "Discovery validation aborted"},
      {"Timeout", false, validationrequest::VRFailed, "validation aborted",
       "Discovery validation aborted"},
      {"", true, validationrequest::VRFailedRetry, "validation timeout",
       "Discovery validation timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.abort_text + c.detail);
    client_->got.clear();
    host_->abort_text = c.abort_text;
    std::shared_ptr<ValidationRequest> req = PlatformRequest();
    if (c.bogus) {
      auto msg = std::make_shared<BogusValidation>();
      msg->ValidationDevice.Device = std::make_shared<DeviceConfig>();
      msg->ValidationDevice.Device->Addr = "10.9.9.9";
      req = NewValidationRequest(msg, "bogus-1");
    }
    auto back = Run(req, c.bogus ? kValidationTimeout : library::clock::Duration{});
    ASSERT_EQ(back, req);
    EXPECT_EQ(req->Status, c.status);
    ASSERT_EQ(client_->got.size(), 1u);
    const auto& s = client_->got[0];
    EXPECT_FALSE(s.success);
    EXPECT_EQ(s.detail, c.detail);
    EXPECT_EQ(s.result, nullptr);
    ASSERT_NE(s.dsd, nullptr);
    ASSERT_EQ(s.dsd->CommandOutputs.size(), 1u);
    EXPECT_EQ(s.dsd->CommandOutputs[0].CommandLine, c.step);
    EXPECT_EQ(s.dsd->DeviceKey, c.bogus ? "10.9.9.9" : "10.1.2.3");
    EXPECT_TRUE(s.dsd->TestRequestID.empty());
    EXPECT_TRUE(s.dsd->ValidationTime.IsZero());
  }
}

TEST_F(WindowsValidationTest, AWorkerThatReportsAfterTheTimeLimitEnds) {
  host_->late = true;
  auto req = Run(PlatformRequest(), kValidationTimeout);
  EXPECT_EQ(req->Status, validationrequest::VRFailedRetry);
  host_->go = true;
  host_->go.notify_all();
  // The report finds its queue closed and the worker's task ends.
  EXPECT_TRUE(tools::testsupport::PollUntil([&] { return rt_.Running() == 0; }));
  EXPECT_FALSE(host_->late_sent);
  ASSERT_EQ(client_->got.size(), 1u);
  EXPECT_EQ(client_->got[0].detail, "validation timeout");
}

TEST_F(WindowsValidationTest, AStopEndsTheWaitWithoutASubmission) {
  host_->late = true;
  auto req = PlatformRequest();
  std::thread t([&] { WindowsValidation({}, req, rt_); });
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  rt_.RequestStop();
  host_->go = true;
  host_->go.notify_all();
  t.join();
  EXPECT_TRUE(client_->got.empty());
  EXPECT_EQ(ActiveValidationCount().load(), 0);
}

}  // namespace
}  // namespace collector::discovery
