#include "collector/executor/executordns/executordns.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "collector/client/serviceclient/recording_test.h"
#include "collector/dns/fake_resolver_test.h"
#include "collector/executor/checksum/checksum.h"
#include "collector/log/capture_test.h"
#include "internal/tolmapi/tolmapi.h"
#include "library/runtime/runtime.h"
#include "tools/testsupport/tempdir.h"
#include "tools/testsupport/wait.h"

namespace collector::executor::executordns {
namespace {

namespace fs = std::filesystem;
namespace serviceclient = client::serviceclient;
namespace tolmapi = internal::tolmapi;
using dns::testing::Addrs;
using dns::testing::NoSuchHost;
using dns::testing::RunInVirtualTime;
using dns::testing::ScriptedResolver;
using namespace std::chrono_literals;

// Records the changes and the DNS statuses submitted through it.
class RecordingClient : public serviceclient::RecordingClient,
                        public serviceclient::DNSStatusSubmitter {
 public:
  std::vector<std::pair<std::string, std::string>> statuses;

  ErrMsg SubmitDNSStatusDetail(const Context&, const std::string& name,
                               const std::string& detail) override {
    std::lock_guard lock(mu);
    statuses.emplace_back(name, detail);
    return nullptr;
  }
};

JobConfigData DNSJob(const std::string& name) {
  JobConfigData job;
  job.MonitorID = "dns-1";
  job.Type = "monitordns";
  job.Interval = 10min;
  job.DNS = std::make_shared<internal::messagetypes::configservice::monitordns::MonitorDNSConfig>();
  job.DNS->MonitorDNS.DNSName = name;
  job.DNS->MonitorDNS.References = {"dev-1", "dev-2"};
  job.DNS->MonitorDNS.CollectorID = "col-7";
  return job;
}

class DNSWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Deadlines are on the process clock; it stands still, so that the only sleeps on clock_
    // are those of the look-ups.
    // The process-wide runtime (the change forwarder's) is made before the fake clock is
    // installed: it keeps the clock it is made with and outlives this test's clocks.
    (void)library::runtime::Default();
    library::clock::SetDefault(&process_clock_);
    log_ = log::CaptureAllLevels();
    serviceclient::SetClient(client_);
    caches_ = std::make_unique<cache::Caches>(dir_.str(), &process_clock_);
    caches_->Initialize(ctx_);
    watcher_ = std::make_unique<Watcher>(
        Env{.caches = caches_.get(), .lookup = lookup_, .clock = &clock_});
  }
  void TearDown() override {
    watcher_.reset();
    caches_.reset();
    serviceclient::SetClient(nullptr);
    log::SetDebug(false);
    library::clock::SetDefault(nullptr);
  }
  void Run(const JobConfigData& job) {
    RunInVirtualTime(clock_, [&] { watcher_->ExecuteDNSJob(ctx_, job); });
  }
  ErrMsg RunBody(const JobConfigData& job) {
    return RunInVirtualTime(clock_, [&] { return watcher_->ExecuteDNS(ctx_, job); });
  }
  // Moves past the recently-checked window.
  void Later() { clock_.Advance(dns::kRecentlyChecked + 1s); }
  std::vector<serviceclient::RecordingClient::Call> Changes() {
    std::lock_guard lock(client_->mu);
    return client_->calls;
  }
  // The cached record of the name once the cache writer holds one with the content.
  std::optional<data::DNSData> Cached(const std::string& name, const std::string& content) {
    std::optional<data::DNSData> found;
    (void)tools::testsupport::PollUntil(
        [&] {
          auto m = caches_->GetOrAllocateDNSCache(ctx_, name, "");
          if (auto it = m.find(name); it != m.end() && it->second.G().Content == content) {
            found = it->second;
          }
          return found.has_value();
        },
        5s);
    return found;
  }

  Context ctx_ = tolmapi::WithTraceID({}, "trace-dns");
  library::clock::FakeClock clock_;
  library::clock::FakeClock process_clock_;
  tools::testsupport::TempDir dir_{"dnswatch"};
  std::shared_ptr<log::CaptureWriter> log_;
  std::shared_ptr<RecordingClient> client_ = std::make_shared<RecordingClient>();
  std::shared_ptr<ScriptedResolver> resolver_ =
      std::make_shared<ScriptedResolver>(std::vector<dns::Answer>{Addrs({})});
  lastcheck::Table table_{clock_};
  std::shared_ptr<dns::Lookup> lookup_ = std::make_shared<dns::Lookup>(resolver_, &clock_, &table_);
  std::unique_ptr<cache::Caches> caches_;
  std::unique_ptr<Watcher> watcher_;
};

TEST_F(DNSWatchTest, AStableNameIsNewThenUnchanged) {
  resolver_->Script({Addrs({"10.0.0.2", "10.0.0.1"})});
  const auto start = clock_.Now();
  Run(DNSJob("www.example.test"));
  EXPECT_EQ(resolver_->Calls(), 5u);
  EXPECT_GE(clock_.Now().Sub(start), 10s);

  auto got = Changes();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].job_type, "monitordns");
  ASSERT_EQ(got[0].changes.size(), 1u);
  const auto& cd = *got[0].changes[0];
  const auto& g = cd.Gateway();
  EXPECT_EQ(g.ChangeType, "new");
  EXPECT_EQ(cd.Internal().ChangedFields, (std::vector<std::string>{"size", "checksum"}));
  EXPECT_EQ(g.Filetype, "dns");
  EXPECT_EQ(g.ServiceName, "dns lookup");
  EXPECT_EQ(g.ServiceOwner, "system-internal");
  EXPECT_EQ(g.ServiceAlias, "dns");
  EXPECT_EQ(g.Resource, "www.example.test");
  EXPECT_EQ(g.Content, "10.0.0.1\n10.0.0.2\n");
  EXPECT_EQ(g.Size, 18);
  EXPECT_EQ(g.Checksum, checksum::CreateChecksum("10.0.0.1\n10.0.0.2\n"));
  EXPECT_EQ(cd.Internal().ChecksumMasked, g.Checksum);
  EXPECT_EQ(cd.Internal().CollectorID, "col-7");
  EXPECT_EQ(cd.Internal().CustomType, "list");
  EXPECT_EQ(cd.Internal().CustomList.Name, "References");
  EXPECT_EQ(cd.Internal().CustomList.Values, (std::vector<std::string>{"dev-1", "dev-2"}));
  EXPECT_EQ(cd.Internal().ChangeTraceID, "trace-dns");
  ASSERT_TRUE(Cached("www.example.test", "10.0.0.1\n10.0.0.2\n"));
  EXPECT_EQ(log_->Count("Executing DNS jobID:dns-1 (10m0s) jobName:www.example.test"), 1);
  EXPECT_EQ(log_->Count("Completed DNS jobID:dns-1 (10m0s) jobName:www.example.test duration:10s"),
            1);

  Later();
  Run(DNSJob("www.example.test"));
  got = Changes();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].changes[0]->Gateway().ChangeType, "unchanged");
}

TEST_F(DNSWatchTest, ARotatingNameGrowsTheSetAndReportsAnUpdate) {
  resolver_->Script({Addrs({"10.0.0.1"})});
  Run(DNSJob("pool.example.test"));
  ASSERT_TRUE(Cached("pool.example.test", "10.0.0.1\n"));

  // Served in rotation: each answer holds one address, the second look-up brings another.
  Later();
  resolver_->Script(
      {Addrs({"10.0.0.1"}), Addrs({"10.0.0.2"}), Addrs({"10.0.0.1"}), Addrs({"10.0.0.2"})});
  Run(DNSJob("pool.example.test"));
  EXPECT_EQ(resolver_->Calls(), 6u);  // two growing passes, then one pass and three confirming
  auto got = Changes();
  ASSERT_EQ(got.size(), 2u);
  const auto& cd = *got[1].changes[0];
  EXPECT_EQ(cd.Gateway().ChangeType, "update");
  EXPECT_EQ(cd.Gateway().Content, "10.0.0.1\n10.0.0.2\n");
  EXPECT_EQ(cd.Internal().ChangedFields, (std::vector<std::string>{"size", "checksum"}));
  EXPECT_TRUE(Cached("pool.example.test", "10.0.0.1\n10.0.0.2\n"));
}

TEST_F(DNSWatchTest, NoSuchHostBeforeAndAfterCaching) {
  // Never reported: one status detail per run, no change record, nothing cached.
  resolver_->Script({NoSuchHost("gone.example.test")});
  Run(DNSJob("gone.example.test"));
  Run(DNSJob("gone.example.test"));  // a failed look-up leaves no last-checked entry
  EXPECT_TRUE(Changes().empty());
  {
    std::lock_guard lock(client_->mu);
    ASSERT_EQ(client_->statuses.size(), 2u);
    EXPECT_EQ(client_->statuses[0],
              (std::pair<std::string, std::string>{"gone.example.test", "DNS name not found"}));
  }
  EXPECT_EQ(log_->Count("DNS status sent - name:gone.example.test detail:DNS name not found"), 2);
  EXPECT_TRUE(caches_->GetOrAllocateDNSCache(ctx_, "gone.example.test", "").empty());

  // Reported once: the addresses are reported gone with an empty list, as an update.
  resolver_->Script({Addrs({"10.0.0.5"})});
  Run(DNSJob("gone.example.test"));
  ASSERT_TRUE(Cached("gone.example.test", "10.0.0.5\n"));
  Later();
  resolver_->Script({NoSuchHost("gone.example.test")});
  Run(DNSJob("gone.example.test"));
  auto got = Changes();
  ASSERT_EQ(got.size(), 2u);
  const auto& g = got[1].changes[0]->Gateway();
  EXPECT_EQ(g.ChangeType, "update");
  EXPECT_EQ(g.Content, "\n");
  EXPECT_EQ(g.Size, 1);
  ASSERT_TRUE(Cached("gone.example.test", "\n"));
  // Later answers of "no such host" compare against the empty record: unchanged, no status.
  Later();
  Run(DNSJob("gone.example.test"));
  got = Changes();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].changes[0]->Gateway().ChangeType, "unchanged");
  std::lock_guard lock(client_->mu);
  EXPECT_EQ(client_->statuses.size(), 2u);
}

TEST_F(DNSWatchTest, ARecentlyCheckedNameSubmitsNothing) {
  resolver_->Script({Addrs({"10.0.0.1"})});
  Run(DNSJob("www.example.test"));
  ASSERT_EQ(Changes().size(), 1u);
  const std::size_t calls = resolver_->Calls();
  Run(DNSJob("www.example.test"));
  EXPECT_EQ(Changes().size(), 1u);
  EXPECT_EQ(resolver_->Calls(), calls);
  EXPECT_EQ(log_->Count("skipping LookupNameToIP - recently checked query:www.example.test"), 1);
}

TEST_F(DNSWatchTest, ANameIsUsedInLowerCase) {
  resolver_->Script({Addrs({"FE80::1", "10.0.0.1"})});
  Run(DNSJob("WWW.Example.TEST"));
  EXPECT_EQ(resolver_->Names().front(), "www.example.test");
  auto got = Changes();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].changes[0]->Gateway().Resource, "www.example.test");
  EXPECT_EQ(got[0].changes[0]->Gateway().Content, "10.0.0.1\nfe80::1");
  EXPECT_TRUE(Cached("www.example.test", "10.0.0.1\nfe80::1"));
}

TEST_F(DNSWatchTest, FailuresOfARun) {
  // An empty name looks nothing up.
  ErrMsg err = RunBody(DNSJob(""));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "empty DNS name");
  EXPECT_EQ(resolver_->Calls(), 0u);
  EXPECT_EQ(log_->Count("empty DNS name for job:"), 1);

  // A resolver failure other than a missing name is wrapped; nothing is sent.
  resolver_->Script({dns::testing::Timeout("slow.example.test")});
  err = RunBody(DNSJob("slow.example.test"));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(),
            "Failed to lookup IP address:slow.example.test: error Timeout: lookup "
            "slow.example.test: i/o timeout");
  EXPECT_TRUE(Changes().empty());

  // A refused submission leaves the cache as it was, so the next run reports again.
  client_->fail = library::errors::Error("link down");
  resolver_->Script({Addrs({"10.0.0.1"})});
  err = RunBody(DNSJob("www.example.test"));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "Failed to submit changes(1): link down");
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(caches_->GetOrAllocateDNSCache(ctx_, "www.example.test", "").empty());
  client_->fail = nullptr;
  Later();
  ASSERT_EQ(RunBody(DNSJob("www.example.test")), nullptr);
  EXPECT_EQ(Changes().back().changes[0]->Gateway().ChangeType, "new");

  // The job run writes its error as a debug line.
  resolver_->Script({dns::testing::Timeout("slow.example.test")});
  Run(DNSJob("slow.example.test"));
  EXPECT_EQ(log_->Count("Failed DNS query - err:Failed to lookup IP address:slow.example.test"), 1);
}

TEST_F(DNSWatchTest, AStopEndsARunDuringItsLookups) {
  auto [ctx, cancel] = tolmapi::WithCancel(ctx_);
  std::thread stopper([&, cancel = cancel] {
    ASSERT_TRUE(clock_.BlockUntilWaiters(1));
    cancel();
  });
  // The clock never moves: only the stop ends the wait before the first look-up.
  ErrMsg err = watcher_->ExecuteDNS(ctx, DNSJob("www.example.test"));
  stopper.join();
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->Error().find("context canceled"), std::string::npos) << err->Error();
  EXPECT_EQ(resolver_->Calls(), 0u);
  EXPECT_TRUE(Changes().empty());
}

TEST_F(DNSWatchTest, TheAgentsLinkTakesNoDNSStatus) {
  // A service client without DNS statuses: nothing is sent, and that is no error.
  serviceclient::SetClient(nullptr);
  EXPECT_EQ(SubmitDNSStatusDetail(ctx_, "gone.example.test", "DNS name not found"), nullptr);
  EXPECT_EQ(log_->Count("DNS status sent - name:gone.example.test"), 1);
}

}  // namespace
}  // namespace collector::executor::executordns
