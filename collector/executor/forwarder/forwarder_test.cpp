#include "collector/executor/forwarder/forwarder.h"

#include <gtest/gtest.h>

#include "collector/client/serviceclient/recording_test.h"
#include "internal/tolmapi/tolmapi.h"
#include "tools/testsupport/wait.h"

namespace collector::executor::forwarder {
namespace {

namespace changeservice = internal::messagetypes::changeservice;
namespace serviceclient = client::serviceclient;
using library::clock::Time;

using RecordingClient = serviceclient::RecordingClient;

class ForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override { serviceclient::SetClient(client_); }
  void TearDown() override { serviceclient::SetClient(nullptr); }
  static std::shared_ptr<changeservice::ChangeData> Record(std::string_view change_type) {
    auto cd = std::make_shared<changeservice::ChangeData>();
    cd->Gateway().ChangeType = changeservice::ChangeType(std::string(change_type));
    return cd;
  }

  std::shared_ptr<RecordingClient> client_ = std::make_shared<RecordingClient>();
  library::clock::FakeClock clock_;
  Context ctx_ = internal::tolmapi::WithTraceID({}, "trace-1");
};

TEST_F(ForwarderTest, UnchangedRecordsGoOutAtOnceInOneCall) {
  JobConfigData job;
  job.Type = "testreg";
  job.RequestID = "req-9";
  ChangeList list = {Record("unchanged"), Record("unchanged"), Record("unchanged")};
  ASSERT_EQ(SubmitChange(ctx_, job, list, &clock_), nullptr);
  ASSERT_EQ(client_->calls.size(), 1u);
  EXPECT_EQ(client_->calls[0].job_type, "testreg");
  EXPECT_EQ(client_->calls[0].request_id, "req-9");
  ASSERT_EQ(client_->calls[0].changes.size(), 3u);
  for (const auto& cd : client_->calls[0].changes) {
    EXPECT_EQ(cd->Gateway().EntryID.size(), 36u);
    EXPECT_EQ(cd->Internal().ChangeTraceID, "trace-1");
    // The job has not run before: the record is dated now.
    EXPECT_TRUE(cd->Internal().MonitoredAt.Equal(clock_.Now()));
  }
  EXPECT_NE(list[0]->Gateway().EntryID, list[1]->Gateway().EntryID);
}

TEST_F(ForwarderTest, FilledFieldsAreKeptAndTheLastRunDatesTheRest) {
  JobConfigData job;
  job.Type = "monitor";
  job.LastExecuteAt = Time::FromUnix(1700000000, 0);
  auto kept = Record("update");
  kept->Gateway().EntryID = "entry-1";
  kept->Internal().ChangeTraceID = "trace-0";
  kept->Internal().MonitoredAt = Time::FromUnix(1600000000, 0);
  auto filled = Record("new");
  ASSERT_EQ(SubmitChange(ctx_, job, {kept, filled}, &clock_), nullptr);
  EXPECT_EQ(kept->Gateway().EntryID, "entry-1");
  EXPECT_EQ(kept->Internal().ChangeTraceID, "trace-0");
  EXPECT_TRUE(kept->Internal().MonitoredAt.Equal(Time::FromUnix(1600000000, 0)));
  EXPECT_TRUE(filled->Internal().MonitoredAt.Equal(job.LastExecuteAt));

  // Nothing to send is no call and no error; without a service client a list fails.
  client_->calls.clear();
  EXPECT_EQ(SubmitChange(ctx_, job, {}, &clock_), nullptr);
  EXPECT_TRUE(client_->calls.empty());
  serviceclient::SetClient(nullptr);
  auto err = SubmitChange(ctx_, job, {Record("new")}, &clock_);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "no service client to submit changes through");
}

}  // namespace
}  // namespace collector::executor::forwarder

namespace collector::executor::forwarder {
namespace {

// A forwarder in buffered mode on its own runtime over a fake clock.
class BufferedTest : public ForwarderTest {
 protected:
  void SetUp() override {
    ForwarderTest::SetUp();
    fwd_.Initialize(ctx_, false);
    ASSERT_TRUE(fwd_.Buffered());
  }
  static std::shared_ptr<changeservice::ChangeData> Item(std::string_view change_type,
                                                         std::string resource,
                                                         std::string content = "") {
    auto cd = Record(change_type);
    cd->Gateway().MergeID = "merge-1";
    cd->Gateway().ServiceName = "svc";
    cd->Gateway().ServiceOwner = "owner";
    cd->Gateway().Resource = std::move(resource);
    cd->Gateway().Content = std::move(content);
    return cd;
  }
  // Ends flush windows until the sender made n submissions. A batch handed to the waiting
  // sender leaves the queue empty before the sender has taken it, while its old timer is still
  // pending: the first window ended may pass before the sender waits again.
  bool FlushedAfterWindow(std::size_t n) {
    for (int i = 0; i < 20; ++i) {
      SenderWaiting();
      clock_.Advance(kFlushWindow);
      if (client_->WaitCalls(n, std::chrono::milliseconds(250))) return true;
    }
    return false;
  }
  // Lets the sender take what was queued and wait again.
  void SenderWaiting() {
    ASSERT_TRUE(tools::testsupport::PollUntil([&] { return fwd_.Queued() == 0; }));
    ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  }

  library::runtime::Runtime rt_{clock_, 2, 16};
  Forwarder fwd_{rt_};
};

TEST_F(BufferedTest, ChangedAndParserRuleRecordsGoAtOnceUnchangedOnesWait) {
  JobConfigData job;
  job.Type = "monitor";
  job.RequestID = "req-1";
  auto update = Item("update", "a");
  ASSERT_EQ(fwd_.SubmitChange(ctx_, job, {update, Item("unchanged", "b"), Item("unchanged", "c")}),
            nullptr);
  ASSERT_EQ(client_->Calls(), 1u);
  ASSERT_EQ(client_->calls[0].changes.size(), 1u);
  EXPECT_EQ(client_->calls[0].changes[0], update);
  EXPECT_EQ(client_->calls[0].request_id, "req-1");

  auto ruled = Item("unchanged", "d");
  ruled->Internal().ParserRule = "rule-1";
  ASSERT_EQ(fwd_.SubmitChange(ctx_, job, {ruled}), nullptr);
  ASSERT_EQ(client_->Calls(), 2u);
  EXPECT_EQ(client_->calls[1].changes[0], ruled);

  // The two others go out with the window's end, as one submission of the monitor type.
  ASSERT_TRUE(FlushedAfterWindow(3));
  EXPECT_EQ(client_->calls[2].job_type, "monitor");
  EXPECT_EQ(client_->calls[2].request_id, "");
  EXPECT_EQ(client_->calls[2].changes.size(), 2u);
}

TEST_F(BufferedTest, OneItemReportedTwiceIsSentOnceAsLastReported) {
  JobConfigData job;
  job.Type = "monitor";
  ASSERT_EQ(fwd_.SubmitChange(ctx_, job, {Item("unchanged", "a", "first")}), nullptr);
  auto later = Item("unchanged", "a", "second");
  later->Gateway().AliasID = "";  // same merge id, service and resource: the same item
  ASSERT_EQ(fwd_.SubmitChange(ctx_, job, {later}), nullptr);
  ASSERT_TRUE(FlushedAfterWindow(1));
  ASSERT_EQ(client_->calls[0].changes.size(), 1u);
  EXPECT_EQ(client_->calls[0].changes[0]->Gateway().Content, "second");
  // An empty window sends nothing.
  SenderWaiting();
  clock_.Advance(kFlushWindow);
  SenderWaiting();
  EXPECT_EQ(client_->Calls(), 1u);
}

TEST_F(BufferedTest, AThousandDistinctRecordsFlushAtOnceAndAFailedFlushDropsThem) {
  JobConfigData job;
  job.Type = "monitorfile";
  job.RequestID = "req-2";
  client_->fail = library::errors::Error("collector down");
  ChangeList list;
  for (int i = 0; i < 999; ++i) list.push_back(Item("unchanged", "r" + std::to_string(i)));
  ASSERT_EQ(fwd_.SubmitChange(ctx_, job, list), nullptr);
  SenderWaiting();
  EXPECT_EQ(client_->Calls(), 0u);
  ASSERT_EQ(fwd_.SubmitChange(ctx_, job, {Item("unchanged", "r999")}), nullptr);
  ASSERT_TRUE(client_->WaitCalls(1));
  EXPECT_EQ(client_->calls[0].changes.size(), kFlushThreshold);
  EXPECT_EQ(client_->calls[0].job_type, "monitor");
  EXPECT_EQ(client_->calls[0].request_id, "");
  // The failed flush is not retried.
  SenderWaiting();
  clock_.Advance(kFlushWindow);
  SenderWaiting();
  EXPECT_EQ(client_->Calls(), 1u);
}

TEST_F(ForwarderTest, AutomationResultsTakeTheirIdentityAndDuration) {
  library::runtime::Runtime rt(clock_, 1, 1);
  Forwarder fwd(rt);
  auto data = std::make_shared<changeservice::AutomationData>();
  data->AutomationGatewayData.ExecutedAt = clock_.Now();
  clock_.Advance(std::chrono::seconds(7));
  ASSERT_EQ(fwd.SubmitAutomation(ctx_, data), nullptr);
  EXPECT_EQ(data->AutomationGatewayData.EntryID.size(), 36u);
  EXPECT_EQ(data->AutomationInternalData.AutomationTraceID, "trace-1");
  EXPECT_EQ(data->AutomationGatewayData.Duration, std::chrono::seconds(7));

  auto cmd = std::make_shared<changeservice::AutomationCmdData>();
  cmd->AutomationTraceID = "own";
  client_->fail = library::errors::Error("refused");
  auto err = fwd.SubmitAutomationCmd(ctx_, cmd);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "refused");
  EXPECT_EQ(cmd->AutomationTraceID, "own");
  EXPECT_EQ(client_->automations, 2);
}

}  // namespace
}  // namespace collector::executor::forwarder
