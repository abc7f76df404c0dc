// Validation, logging and status submissions.
#include "collector/client/tolmclient/fixture_test.h"

namespace collector::client::tolmclient {
namespace {

namespace cs = mt::changeservice;
namespace ls = mt::loggingservice;
namespace ss = mt::statusservice;
namespace discovery = mt::dispatch::discovery;

Time TimeAt(int h, int m, int s) { return Time::FromUnix(1704067200 + h * 3600 + m * 60 + s, 0); }

std::shared_ptr<discovery::ValidationDevice> Device(bool with_access) {
  auto vd = std::make_shared<discovery::ValidationDevice>();
  vd->Device = std::make_shared<mt::device::DeviceConfig>();
  vd->Device->DeviceID = "dev-1";
  vd->Device->UnamangedDeviceID = "u-1";
  vd->Device->Addr = "10.0.0.5";
  vd->Device->ContainerID = "c-1";
  vd->Device->Host = "host-a";
  if (with_access) {
    vd->Access = std::make_shared<mt::access::AccessConfig>();
    vd->Access->AccessID = "acc-1";
    vd->ManualAccessID = true;
  }
  return vd;
}

TEST_F(CloudTest, SuccessCompletesTheResultFromTheDevice) {
  auto r = std::make_shared<cs::DeviceValidationResult>();
  r->AccessID = "kept";
  r->DeviceType = "serveros";
  const Time start = clock_.Now();
  clock_.Advance(std::chrono::seconds(3));
  ASSERT_EQ(client_.SubmitValidationSuccess(ctx_, "platform", r, start, Device(false), "tr-1", {}),
            nullptr);
  auto got = Peer::Decode<cs::DeviceValidationResult>(
      peer_.Requests("/changedata/submitDeviceValidation").at(0));
  EXPECT_TRUE(got.Status);
  EXPECT_EQ(got.StatusDetail, "ok");
  EXPECT_EQ(got.Duration, std::chrono::seconds(3));
  EXPECT_EQ(got.AccessID, "kept") << "no credential: left as it was";
  EXPECT_FALSE(got.ManualAccessID);
  EXPECT_EQ(got.DeviceID, "dev-1");
  EXPECT_EQ(got.UnmanagedDeviceID, "u-1");
  EXPECT_EQ(got.DeviceAddr, "10.0.0.5");
  EXPECT_EQ(got.ContainerID, "c-1");
  EXPECT_EQ(got.Host, "host-a");
  EXPECT_EQ(got.TestRequestID, "tr-1");
  EXPECT_EQ(got.DeviceType, "serveros") << "type and protocol are the validation's";
  EXPECT_NE(
      log_->Text().find("SubmitValidation completed - addr: 10.0.0.5 container: c-1 status: true "
                        "url: https://test.cloud.test/changedata/submitDeviceValidation"),
      std::string::npos);
}

TEST_F(CloudTest, FailureSendsTheStepLogFirstAndAFreshResultOfTheType) {
  auto dsd = std::make_shared<ls::DeviceStatusDetail>();
  dsd->DeviceKey = "10.0.0.5";
  dsd->CommandOutputs.push_back({.Timestamp = TimeAt(1, 0, 0), .CommandLine = "step"});
  ASSERT_EQ(client_.SubmitValidationFailed(ctx_, "file", nullptr, "no ssh", dsd, clock_.Now(),
                                           Device(true), "tr-2", {}),
            nullptr);
  auto got = peer_.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].path, "/logging/submitDeviceStatusDetail");
  EXPECT_EQ(got[1].path, "/changedata/submitFileValidation");
  auto r = Peer::Decode<cs::FileValidationResult>(got[1]);
  EXPECT_FALSE(r.Status);
  EXPECT_EQ(r.StatusDetail, "no ssh");
  EXPECT_EQ(r.AccessID, "acc-1");
  EXPECT_TRUE(r.ManualAccessID);

  // No outputs: no step log. Outputs but no device key: nothing at all.
  peer_.Clear();
  auto empty = std::make_shared<ls::DeviceStatusDetail>();
  ASSERT_EQ(client_.SubmitValidationFailed(ctx_, "reg", nullptr, "x", empty, clock_.Now(),
                                           Device(false), "", {}),
            nullptr);
  EXPECT_EQ(peer_.Requests().size(), 1u);
  peer_.Clear();
  auto keyless = std::make_shared<ls::DeviceStatusDetail>();
  keyless->CommandOutputs.push_back({});
  auto err = client_.SubmitValidationFailed(ctx_, "reg", nullptr, "x", keyless, clock_.Now(),
                                            Device(false), "", {});
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "Missing device key in DeviceStatusDetail");
  EXPECT_FALSE(keyless->ValidationTime.IsZero()) << "the time is set before the key is checked";
  for (const char* type : {"Reg", "dns"}) {
    err = client_.SubmitValidationFailed(ctx_, type, nullptr, "x", nullptr, clock_.Now(),
                                         Device(false), "", {});
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Error(), std::string("invalid validation type: ") + type + "\n");
  }
  EXPECT_TRUE(peer_.Requests().empty());
}

TEST_F(CloudTest, AResultOfAnotherKindThanItsTypeIsRefused) {
  auto err = client_.SubmitValidation(ctx_, "file", std::make_shared<cs::RegValidationResult>());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(),
            "validation result does not match validation type file: expected FileValidationResult");
  err = client_.SubmitValidation(ctx_, "dns", std::make_shared<cs::RegValidationResult>());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "no route for validation type: dns");
  EXPECT_TRUE(peer_.Requests().empty());
}

TEST_F(CloudTest, StepLogPreparedInPlace) {
  auto dsd = std::make_shared<ls::DeviceStatusDetail>();
  dsd->DeviceKey = "10.0.0.5";
  for (int s : {3, 1, 2}) dsd->CommandOutputs.push_back({.Timestamp = TimeAt(10, 0, s)});
  const Context ctx =
      ctx_.With(std::string(internal::tolmapi::kTestRequestID), std::string("tr-9"));
  ASSERT_EQ(client_.SubmitDeviceValidationStatusDetail(ctx, dsd), nullptr);
  EXPECT_TRUE(dsd->ValidationTime.Equal(clock_.Now()));
  EXPECT_EQ(dsd->TestRequestID, "tr-9");
  auto sent = Peer::Decode<ls::DeviceStatusDetail>(peer_.Requests().at(0));
  ASSERT_EQ(sent.CommandOutputs.size(), 3u);
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(sent.CommandOutputs[i].Timestamp.Equal(TimeAt(10, 0, i + 1)));
  EXPECT_EQ(sent.TestRequestID, "tr-9");

  // A test request id that is not a text stays empty; a locked client leaves the log as it is.
  auto other = std::make_shared<ls::DeviceStatusDetail>();
  other->DeviceKey = "k";
  ASSERT_EQ(client_.SubmitDeviceValidationStatusDetail(
                ctx_.With(std::string(internal::tolmapi::kTestRequestID), 7), other),
            nullptr);
  EXPECT_EQ(other->TestRequestID, "");
  client_.Forbidden();
  auto untouched = std::make_shared<ls::DeviceStatusDetail>();
  for (int s : {2, 1}) untouched->CommandOutputs.push_back({.Timestamp = TimeAt(10, 0, s)});
  peer_.Clear();
  ASSERT_EQ(client_.SubmitDeviceValidationStatusDetail(ctx_, untouched), nullptr);
  EXPECT_TRUE(untouched->ValidationTime.IsZero());
  EXPECT_TRUE(untouched->CommandOutputs[0].Timestamp.Equal(TimeAt(10, 0, 2)));
  EXPECT_TRUE(peer_.Requests().empty());
  EXPECT_EQ(log_->Count("skipping sending DeviceValidationStatusDetail response: collector locked"),
            1);
}

TEST_F(CloudTest, LogBatchSizeCountsMessageBytes) {
  config::SetCollector(
      {.macAddress = "aa:bb", .privateIP = "10.9.9.9", .MergeID = "", .CollectUsage = false});
  EXPECT_EQ(client_.SubmitLogs(ctx_, {}), nullptr);
  EXPECT_TRUE(peer_.Requests().empty());
  ASSERT_EQ(client_.SubmitLogs(ctx_, {log::LogEntry{.Message = "a"}, log::LogEntry{.Message = ""},
                                      log::LogEntry{.Message = "\xc3\xa9\xc3\xa9\xc3\xa9"}}),
            nullptr);
  auto b = Peer::Decode<ls::LogMessageRequest>(peer_.Requests().at(0));
  EXPECT_EQ(b.Size, 7);
  EXPECT_EQ(b.Logs.size(), 3u);
  EXPECT_EQ(b.LogID.PrivateIP, "10.9.9.9");
  EXPECT_EQ(b.LogID.Mac, "aa:bb");
  EXPECT_EQ(b.CollectorID, "");
  config::SetCollector({});
}

TEST_F(CloudTest, StatusRoutesAndWrappers) {
  struct Case {
    std::string route, path;
  } cases[] = {{"submitStatus", "/status/submitStatus"},
               {"/submitStatus", "/status/submitStatus"},
               {"/", "/status/"}};
  for (const auto& tc : cases) {
    peer_.Clear();
    ASSERT_EQ(client_.Submit(ctx_, tc.route, ss::DeviceStatusRequest{}), nullptr) << tc.route;
    EXPECT_EQ(peer_.Requests().at(0).path, tc.path) << tc.route;
  }
  peer_.Clear();
  auto err = client_.Submit(ctx_, "", ss::DeviceStatusRequest{});
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "missing route");

  ASSERT_EQ(client_.SubmitStatus(ctx_, "a#b##c", "up", "", {}), nullptr);
  EXPECT_EQ(Peer::Decode<mt::status::StatusData>(peer_.Requests().at(0)).Keys,
            (std::vector<std::string>{"a", "b", "", "c"}));
  ASSERT_EQ(client_.SubmitStatus(ctx_, "", "up", "", {}), nullptr);
  EXPECT_EQ(Peer::Decode<mt::status::StatusData>(peer_.Requests().at(1)).Keys,
            (std::vector<std::string>{""}));

  peer_.Clear();
  EXPECT_EQ(client_.SubmitMonitoringStatus(ctx_, {}), nullptr);
  EXPECT_TRUE(peer_.Requests().empty());
  ASSERT_EQ(client_.SubmitUsageData(ctx_, {}), nullptr);
  ASSERT_EQ(client_.SubmitPollerStatus(ctx_, {}), nullptr);
  EXPECT_EQ(peer_.Requests().size(), 2u) << "empty lists are still posted";

  peer_.Clear();
  ss::DeviceStatusRequest same{.Devices = {{.DeviceID = "d", .Status = "validating"}}};
  ASSERT_EQ(client_.SubmitValidatingStatus(ctx_, same), nullptr);
  ASSERT_EQ(client_.SubmitDeviceStatus(ctx_, same), nullptr);
  auto got = peer_.Requests();
  EXPECT_EQ(got.at(0).body, got.at(1).body);
  EXPECT_NE(got.at(0).path, got.at(1).path);
}

// In the agent there is no cloud client: the automation executor's report of a run in
// progress succeeds all the same.
TEST_F(CloudTest, InProgressReportWithoutAClientSucceeds) {
  ASSERT_EQ(Client(), nullptr);
  ss::AutomationStatusRequest in_progress{
      .ExecuteID = "x-1", .Status = "inprogress", .ErrorDetail = ""};
  EXPECT_EQ(Submit(ctx_, "/submitAutomationStatus", in_progress), nullptr);
  EXPECT_NE(log_->Text().find("no cloud client: /submitAutomationStatus not submitted"),
            std::string::npos);
  EXPECT_TRUE(peer_.Requests().empty());

  // With one, the same call posts.
  SetClient(std::make_shared<TolmClient>(All(http_), clock_));
  EXPECT_EQ(Submit(ctx_, "/submitAutomationStatus", in_progress), nullptr);
  EXPECT_EQ(peer_.Requests().at(0).path, "/status/submitAutomationStatus");
  SetClient(nullptr);
}

}  // namespace
}  // namespace collector::client::tolmclient
