#include "collector/monitor/monitor.h"

#include <gtest/gtest.h>

namespace collector::monitor {
namespace {

using namespace std::chrono_literals;
namespace mt = internal::messagetypes;

class MonitorJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mt::service::ServiceConfig s;
    s.ServiceID = "s1";
    s.Interval = 60s;
    tables_.SetService("s1", std::make_shared<ServiceConfig>(s));
    mt::device::DeviceConfig agent;
    agent.DeviceID = "d-agent";
    agent.DeviceProtocol = "agent";
    tables_.SetDevice("d-agent", std::make_shared<mt::device::DeviceConfig>(agent));
    mt::device::DeviceConfig ssh;
    ssh.DeviceID = "d-ssh";
    ssh.DeviceProtocol = "ssh";
    tables_.SetDevice("d-ssh", std::make_shared<mt::device::DeviceConfig>(ssh));
  }
  MonitorConfig Monitor(const std::string& device) {
    MonitorConfig m;
    m.MonitorID = "m1";
    m.ServiceID = "s1";
    m.DeviceID = device;
    m.AccessID = "a-missing";
    return m;
  }
  executor::ConfigTables tables_;
};

TEST_F(MonitorJobTest, BuildsTheJobWithoutChangingTheSharedService) {
  auto shared = tables_.Service("s1");
  auto [job, err] = GetMonitorJobConfigData(Monitor("d-agent"), tables_);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(job.Type, "monitor");
  EXPECT_EQ(job.ID, "m1");
  EXPECT_EQ(job.Interval, 60s);  // the service's, the monitor has none
  ASSERT_TRUE(job.Access);
  EXPECT_EQ(job.Access->Name, "agent-local");
  EXPECT_EQ(job.Access->CredentialType, 2);
  EXPECT_EQ(job.Service->Timeout, executor::executorjob::DefaultJobTimeout);
  // The record that running jobs may hold is left as it was.
  EXPECT_EQ(shared->Timeout, 0s);
  EXPECT_NE(job.Service.get(), shared.get());
}

TEST_F(MonitorJobTest, MissingRecordsAreErrors) {
  struct Case {
    MonitorConfig m;
    std::string err;
  } cases[] = {
      {Monitor("d-ssh"), "unable to find AccessID: a-missing"},
      {Monitor("d-none"), "unable to find DeviceID: d-none"},
  };
  cases[1].m.ServiceID = "s1";
  Case missing_service{Monitor("d-agent"), "unable to find ServiceID: s9"};
  missing_service.m.ServiceID = "s9";
  for (const auto& c : {cases[0], cases[1], missing_service}) {
    auto [job, err] = GetMonitorJobConfigData(c.m, tables_);
    ASSERT_NE(err, nullptr) << c.err;
    EXPECT_EQ(err->Error(), c.err);
  }
}

TEST(PublishedServiceTest, DefaultsTheTimeoutOnACopy) {
  ServiceConfig s;
  EXPECT_EQ(PublishedService(s)->Timeout, executor::executorjob::DefaultJobTimeout);
  s.Timeout = 7s;
  EXPECT_EQ(PublishedService(s)->Timeout, 7s);
}

}  // namespace
}  // namespace collector::monitor
