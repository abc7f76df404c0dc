// The registry job and validation over the host layer's registry, here the export file that
// the setting names: record contents and their error texts, change detection against the
// registry cache, the time limit, validation, and a job's changes reaching the test collector.
#include "agent/discovery/windows/registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "agent/discovery/windows/localhost.h"
#include "agent/discovery/windows/tocollector_test.h"
#include "collector/executor/checksum/checksum.h"
#include "collector/log/capture_test.h"
#include "internal/tolmapi/tolmapi.h"
#include "platform/registry.h"
#include "tools/testsupport/tempdir.h"
#include "tools/testsupport/wait.h"

namespace agent::discovery::windows {
namespace {

namespace changeservice = internal::messagetypes::changeservice;
namespace discovery = internal::messagetypes::dispatch::discovery;
namespace tolmapi = internal::tolmapi;
using collector::cache::cachekey::GetRegCacheKey;
using namespace std::chrono_literals;

constexpr const char* kHeader = "Windows Registry Editor Version 5.00\r\n\r\n";
const std::string kKey = "[HKEY_LOCAL_MACHINE\\P]\r\n";

// A scratch directory holding the registry export file, named in the setting, and the caches.
class Scratch {
 public:
  Scratch() { ::setenv(std::string(platform::kRegistryFileSetting).c_str(), File().c_str(), 1); }
  ~Scratch() { ::unsetenv(std::string(platform::kRegistryFileSetting).c_str()); }
  const std::string& dir() const { return dir_; }
  std::string File() const { return dir_ + "/registry.reg"; }
  // Writes the registry: the export file's lines after its header, in UTF-16LE.
  void Registry(const std::string& lines) const {
    std::ofstream(File(), std::ios::binary | std::ios::trunc)
        << "\xff\xfe" << platform::Utf8ToUtf16LE(kHeader + lines);
  }

 private:
  tools::testsupport::TempDir tmp_{"agentregistry"};
  std::string dir_ = tmp_.str();
};

JobConfigData Job(std::string type, std::vector<MonitoredReg> regs) {
  JobConfigData job;
  job.Type = std::move(type);
  job.RequestID = "req-1";
  job.Service = std::make_shared<internal::messagetypes::service::ServiceConfig>();
  job.Service->Name = "svc";
  job.Service->Owner = "owner";
  job.Service->Version = 3;
  job.Service->Alias = "alias";
  job.Service->MonitoredRegs = std::move(regs);
  job.Device = std::make_shared<internal::messagetypes::device::DeviceConfig>();
  job.Device->Addr = "10.1.2.3";
  job.Device->CollectorID = "coll-1";
  job.Device->AliasID = "alias-1";
  job.Device->MergeID = "merge-1";
  return job;
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = collector::log::CaptureAllLevels();
    caches_.Initialize(ctx_);
  }
  Registry Make(std::shared_ptr<platform::HostIF> host = nullptr) {
    return Registry(std::move(host), &clock_, &caches_,
                    [this](const Context& ctx, const JobConfigData&, const ChangeList& l) {
                      job_type_ = tolmapi::GetJobType(ctx);
                      submitted_.push_back(l);
                      return submit_err_;
                    });
  }
  // Waits until the registry cache of the job's device holds n records.
  bool CacheHolds(size_t n) {
    return tools::testsupport::PollUntil(
        [&] { return caches_.GetOrAllocateRegCache(ctx_, "10.1.2.3", "").size() == n; }, 5s);
  }

  Scratch scratch_;
  std::shared_ptr<collector::log::CaptureWriter> log_;
  library::clock::FakeClock clock_;
  collector::cache::Caches caches_{scratch_.dir(), &clock_};
  Context ctx_ = tolmapi::WithTraceID({}, "registry-test");
  std::vector<ChangeList> submitted_;
  std::string job_type_;
  ErrMsg submit_err_;
};

TEST(GetHKeyTest, RootNamesAreExact) {
  struct Case {
    std::string name;
    platform::RegRoot root;
  } roots[] = {
      {"HKEY_CLASSES_ROOT", 0x80000000},   {"HKEY_CURRENT_USER", 0x80000001},
      {"HKEY_LOCAL_MACHINE", 0x80000002},  {"HKEY_USERS", 0x80000003},
      {"HKEY_CURRENT_CONFIG", 0x80000005},
  };
  for (const auto& c : roots) {
    auto r = GetHKey(c.name);
    EXPECT_EQ(r.err, nullptr) << c.name;
    EXPECT_EQ(r.root, c.root) << c.name;
  }
  for (std::string name : {"hkey_local_machine", "HKLM", "", "HKEY_PERFORMANCE_DATA"}) {
    auto r = GetHKey(name);
    ASSERT_NE(r.err, nullptr) << name;
    EXPECT_EQ(r.err->Error(), "invalid HKEY:" + name);
    EXPECT_EQ(r.root, platform::kHKeyLocalMachine);
  }
}

TEST_F(RegistryTest, TheRecordOfAKeysMatchingValues) {
  scratch_.Registry(kKey + "@=\"the default\"\r\n\"B\"=\"2\"\r\n\"A\"=\"1\"\r\n");
  auto reg = Make();
  auto job = Job("monitor", {});
  auto r = reg.getLocalRegContent(ctx_, job, {"HKEY_LOCAL_MACHINE", "P", "."});
  const std::string want = "HKEY_LOCAL_MACHINE\\P\\A: 1\nHKEY_LOCAL_MACHINE\\P\\B: 2\n";
  EXPECT_EQ(r.GetContent(), want);
  EXPECT_EQ(r.G().Size, 52);
  EXPECT_EQ(r.Lines, 2);
  EXPECT_EQ(r.Spaces, 0);
  EXPECT_EQ(r.G().Resource, "HKEY_LOCAL_MACHINE\\P\\.");
  EXPECT_EQ(r.G().Checksum, collector::executor::checksum::CreateChecksum(want));
  EXPECT_EQ(r.I().ChecksumMasked, r.G().Checksum);
  EXPECT_TRUE(r.G().Timestamp.Equal(clock_.Now()));
  EXPECT_TRUE(r.G().ModifiedAt.Equal(clock_.Now()));
  EXPECT_EQ(r.G().ServiceName, "svc");
  EXPECT_EQ(r.G().ServiceOwner, "owner");
  EXPECT_EQ(r.G().ServiceVersion, 3);
  EXPECT_EQ(r.G().ServiceAlias, "alias");
  EXPECT_EQ(r.G().Address, "10.1.2.3");
  EXPECT_EQ(r.G().AliasID, "alias-1");
  EXPECT_EQ(std::string(r.G().MergeID), "merge-1");
  EXPECT_EQ(r.I().CollectorID, "coll-1");

  // A pattern that finds every name still leaves the default value out.
  auto all = reg.getRegKeyValuesForPath({"HKEY_LOCAL_MACHINE", "P", ".*"});
  ASSERT_EQ(all.err, nullptr);
  EXPECT_EQ(all.content, want);
  // The pattern finds a name anywhere in it.
  auto part = reg.getRegKeyValuesForPath({"HKEY_LOCAL_MACHINE", "P", "B|x"});
  EXPECT_EQ(part.content, "HKEY_LOCAL_MACHINE\\P\\B: 2\n");
}

TEST_F(RegistryTest, FailuresBecomeTheRecordsContent) {
  scratch_.Registry(kKey + "\"Name\"=\"x\"\r\n\"Count\"=dword:00000007\r\n");
  auto reg = Make();
  auto job = Job("monitor", {});
  struct Case {
    MonitoredReg entry;
    std::string content;
  } cases[] = {
      {{"HKEY_LOCAL_MACHINE", "P", "Count"},
       "unable to get value hkey:HKEY_LOCAL_MACHINE, path:P, key:Count: Data of this type is not "
       "supported."},
      {{"HKEY_LOCAL_MACHINE", "P", "^zz$"},
       "unable to find any matching keys: hkey:HKEY_LOCAL_MACHINE, path:P, key:^zz$"},
      {{"hkey_local_machine", "P", "."},
       "invalid hkey:hkey_local_machine\n: invalid HKEY:hkey_local_machine"},
      {{"HKEY_LOCAL_MACHINE", "Nope", "."},
       "unable to open hkey:HKEY_LOCAL_MACHINE, path:Nope: The system cannot find the file "
       "specified."},
      {{"HKEY_LOCAL_MACHINE", "P", "("},
       "unable to compile regex:(: error parsing regexp: missing ): ("},
  };
  for (const auto& c : cases) {
    auto r = reg.getLocalRegContent(ctx_, job, c.entry);
    EXPECT_EQ(r.GetContent(), c.content);
    EXPECT_EQ(r.G().Size, static_cast<int64_t>(c.content.size()));
    EXPECT_EQ(r.Lines, std::count(c.content.begin(), c.content.end(), '\n'));
    EXPECT_EQ(r.G().Checksum, collector::executor::checksum::CreateChecksum(c.content));
    EXPECT_EQ(r.G().Resource, c.entry.HKey + "\\" + c.entry.Path + "\\" + c.entry.Field);
  }
}

TEST_F(RegistryTest, AMonitorJobSubmitsWhatIsNewOrUpdatedAndQueuesItForTheCache) {
  scratch_.Registry(kKey + "\"A\"=\"1\"\r\n\"B\"=\"2\"\r\n");
  auto reg = Make();
  auto job = Job("monitor", {{"HKEY_LOCAL_MACHINE", "P", "A"}, {"HKEY_LOCAL_MACHINE", "P", "B"}});

  ASSERT_EQ(reg.ExecuteLocalRegistry(ctx_, job), nullptr);
  ASSERT_EQ(submitted_.size(), 1u);
  ASSERT_EQ(submitted_[0].size(), 2u);
  for (const auto& cd : submitted_[0]) {
    EXPECT_EQ(cd->Gateway().ChangeType, "new");
    EXPECT_EQ(cd->Gateway().Filetype, "registry");
  }
  EXPECT_TRUE(log_->Count("submitting 2 reg change entries"));
  EXPECT_EQ(job_type_, "monitorreg") << "the job type of the context";
  ASSERT_TRUE(CacheHolds(2));

  // Nothing changed: nothing is submitted or queued.
  submitted_.clear();
  ASSERT_EQ(reg.ExecuteLocalRegistry(ctx_, job), nullptr);
  ASSERT_EQ(submitted_.size(), 1u);
  EXPECT_TRUE(submitted_[0].empty());

  // B changes and A disappears: both are updates, A's content the error text.
  scratch_.Registry(kKey + "\"B\"=\"22\"\r\n");
  submitted_.clear();
  ASSERT_EQ(reg.ExecuteLocalRegistry(ctx_, job), nullptr);
  ASSERT_EQ(submitted_.size(), 1u);
  ASSERT_EQ(submitted_[0].size(), 2u);
  for (const auto& cd : submitted_[0]) {
    EXPECT_EQ(cd->Gateway().ChangeType, "update");
    EXPECT_EQ(cd->Internal().ChangedFields, (std::vector<std::string>{"size", "checksum"}));
  }
  EXPECT_EQ(submitted_[0][0]->Gateway().Content,
            "unable to find any matching keys: hkey:HKEY_LOCAL_MACHINE, path:P, key:A");
  EXPECT_EQ(submitted_[0][1]->Gateway().Content, "HKEY_LOCAL_MACHINE\\P\\B: 22\n");
  // The cache keeps a record's size and checksum, not its content.
  ASSERT_TRUE(tools::testsupport::PollUntil([&] {
    auto cached = caches_.GetOrAllocateRegCache(ctx_, "10.1.2.3", "");
    return cached[GetRegCacheKey("svc", "owner", "HKEY_LOCAL_MACHINE\\P\\B")].G().Size == 27;
  }));
  submitted_.clear();
  ASSERT_EQ(reg.ExecuteLocalRegistry(ctx_, job), nullptr);
  EXPECT_TRUE(submitted_[0].empty()) << "the updates reached the cache";
}

TEST_F(RegistryTest, ATestJobSubmitsEverythingAndLeavesTheCache) {
  scratch_.Registry(kKey + "\"A\"=\"1\"\r\n");
  auto reg = Make();
  auto monitor = Job("monitor", {{"HKEY_LOCAL_MACHINE", "P", "A"}});
  ASSERT_EQ(reg.ExecuteLocalRegistry(ctx_, monitor), nullptr);
  ASSERT_TRUE(CacheHolds(1));

  auto counter = tolmapi::NewCell<int64_t>(0);
  Context ctx = ctx_.With(std::string(tolmapi::kTestChangeEntryCount), counter);
  auto test = Job("testreg", {{"HKEY_LOCAL_MACHINE", "P", "A"}, {"HKEY_LOCAL_MACHINE", "P", "Z"}});
  submitted_.clear();
  ASSERT_EQ(reg.ExecuteLocalRegistry(ctx, test), nullptr);
  ASSERT_EQ(submitted_.size(), 1u);
  EXPECT_EQ(submitted_[0].size(), 2u) << "the unchanged record A goes too";
  for (const auto& cd : submitted_[0]) EXPECT_EQ(cd->Gateway().ChangeType, "");
  EXPECT_EQ(counter->Get(), 2);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(caches_.GetOrAllocateRegCache(ctx_, "10.1.2.3", "").size(), 1u);
}

TEST_F(RegistryTest, AFailedSubmissionIsTheJobsErrorAndNothingIsCached) {
  scratch_.Registry(kKey + "\"A\"=\"1\"\r\n");
  auto reg = Make();
  submit_err_ = library::errors::Error("collector gone");
  auto err = reg.ExecuteLocalRegistry(
      ctx_, Job("monitor", {{"HKEY_LOCAL_MACHINE", "P", "A"}, {"HKEY_LOCAL_MACHINE", "P", "B"}}));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "Failed to submit changes(2): collector gone");
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(caches_.GetOrAllocateRegCache(ctx_, "10.1.2.3", "").empty());
}

// A registry whose every key opening takes a while on the test's clock.
class SlowHost : public platform::HostIF {
 public:
  SlowHost(library::clock::FakeClock& clock, library::clock::Duration per_open)
      : clock_(clock), per_open_(per_open) {}
  platform::TextResult Hostname() override { return real_->Hostname(); }
  platform::InterfacesResult Interfaces() override { return real_->Interfaces(); }
  platform::TextResult MachineID() override { return real_->MachineID(); }
  std::optional<std::string> LookupEnv(const std::string& n) override {
    return real_->LookupEnv(n);
  }
  platform::RegKeyResult OpenRegKey(platform::RegRoot root, const std::string& path,
                                    uint32_t access) override {
    clock_.Advance(per_open_);
    return real_->OpenRegKey(root, path, access);
  }

 private:
  library::clock::FakeClock& clock_;
  library::clock::Duration per_open_;
  std::shared_ptr<platform::HostIF> real_ = platform::Host();
};

TEST_F(RegistryTest, AJobThatOutlastsItsServicesTimeLimitSubmitsNothing) {
  scratch_.Registry(kKey + "\"A\"=\"1\"\r\n\"B\"=\"2\"\r\n");
  // Each entry opens its key twice: 100 s an entry.
  auto reg = Make(std::make_shared<SlowHost>(clock_, 50s));
  auto job = Job("monitor", {{"HKEY_LOCAL_MACHINE", "P", "A"}, {"HKEY_LOCAL_MACHINE", "P", "B"}});

  // No time limit of its own: 120 s, which the service record does not take on.
  ASSERT_EQ(reg.ExecuteLocalRegistry(ctx_, job), nullptr);
  EXPECT_TRUE(submitted_.empty());
  EXPECT_EQ(log_->Count("Service timeout servicename: svc serviceowner: owner"), 1);
  EXPECT_EQ(job.Service->Timeout, library::clock::Duration::zero());
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(caches_.GetOrAllocateRegCache(ctx_, "10.1.2.3", "").empty());

  job.Service->Timeout = 300s;
  ASSERT_EQ(reg.ExecuteLocalRegistry(ctx_, job), nullptr);
  ASSERT_EQ(submitted_.size(), 1u);
  EXPECT_EQ(submitted_[0].size(), 2u);
}

TEST_F(RegistryTest, ValidationTestsEachRequiredValue) {
  scratch_.Registry(kKey + "\"Version\"=\"10.2\"\r\n\"Count\"=dword:00000001\r\n");
  auto reg = Make();
  discovery::MsgRegValidation msg;
  msg.MsgDeviceValidationOptions.Vars.EnvMap_flat["KEYPATH"] = "P";
  msg.ValidationDevice.Device = std::make_shared<internal::messagetypes::device::DeviceConfig>();
  using Reg = internal::messagetypes::signature::SignatureReg;
  msg.ReqRegs = {
      {"svc-1",
       "svc",
       "owner",
       {
           Reg{"HKEY_LOCAL_MACHINE", "$env{KEYPATH}", "Version", ""},  // exists
           Reg{"HKEY_LOCAL_MACHINE", "P", "version", "^10\\."},        // matches
           Reg{"HKEY_LOCAL_MACHINE", "P", "Version", "^9"},            // does not match
           Reg{"HKEY_LOCAL_MACHINE", "P", "Count", ""},                // not a text
           Reg{"HKEY_LOCAL_MACHINE", "P", "Missing", ""},              // no such value
           Reg{"HKLM", "P", "Version", ""},                            // no such root
           Reg{"HKEY_LOCAL_MACHINE", "Q", "Version", ""},              // no such key
       }},
      {"svc-2",
       "svc2",
       "owner",
       {
           Reg{"HKEY_LOCAL_MACHINE", "P", "Version", "("},  // a bad pattern ends this requirement
           Reg{"HKEY_LOCAL_MACHINE", "P", "Version", ""},
           Reg{"HKEY_LOCAL_MACHINE", "P", "Version", ""},
       }},
      {"svc-3", "svc3", "owner", {Reg{"HKEY_LOCAL_MACHINE", "P", "Version", "2$"}}},
  };
  ResultQueue results(1);
  reg.GetRegValidation(ctx_, results, msg);
  auto got = results.TryReceive();
  ASSERT_TRUE(got);
  auto r = std::dynamic_pointer_cast<changeservice::RegValidationResult>(*got);
  ASSERT_NE(r, nullptr);
  using Result = changeservice::RequiredRegResult;
  EXPECT_EQ(r->ReqRegResults, (std::vector<Result>{{"svc-1", true},
                                                   {"svc-1", true},
                                                   {"svc-1", false},
                                                   {"svc-1", false},
                                                   {"svc-1", false},
                                                   {"svc-1", false},
                                                   {"svc-1", false},
                                                   {"svc-2", false},
                                                   {"svc-3", true}}));
  EXPECT_EQ(r->Err, "unable to compile regex:(: error parsing regexp: missing ): (");
  EXPECT_TRUE(log_->Count("unable to find field name:Count"));
  EXPECT_TRUE(log_->Count("unable to find field name:Missing"));
  EXPECT_TRUE(log_->Count("unable to find hkey:HKLM"));
  EXPECT_TRUE(log_->Count("unable to find hkey:HKEY_LOCAL_MACHINE path:Q"));
  EXPECT_TRUE(log_->Count("keyValue:10.2"));
  EXPECT_FALSE(results.TryReceive()) << "exactly one result";
}

// A registry job on the agent's host, through the agent's submitter and the link client, to
// the test collector.
class RegistryToCollectorTest : public ToCollectorTest {
 protected:
  Scratch scratch_;
};

TEST_F(RegistryToCollectorTest, AJobsChangesReachTheCollector) {
  scratch_.Registry(kKey + "\"B\"=\"2\"\r\n\"A\"=\"1\"\r\n");
  // Through the functions the agent's start-up installs for the shared code.
  Registry reg(nullptr, nullptr, &caches_);
  auto job = Job("monitor", {{"HKEY_LOCAL_MACHINE", "P", "."}});

  ASSERT_EQ(reg.ExecuteLocalRegistry(ctx_, job), nullptr);
  auto ev = Received("ChangeDataResult");
  ASSERT_TRUE(ev.is_object());
  auto& list = ev["record"]["ChangeDatas"];
  ASSERT_EQ(list.size(), 1u) << ev.dump();
  EXPECT_EQ(list[0]["Resource"], "HKEY_LOCAL_MACHINE\\P\\.");
  EXPECT_EQ(list[0]["Content"], "HKEY_LOCAL_MACHINE\\P\\A: 1\nHKEY_LOCAL_MACHINE\\P\\B: 2\n");
  EXPECT_EQ(list[0]["Size"], 52);
  EXPECT_EQ(list[0]["ChangeType"], "new");
  EXPECT_EQ(list[0]["Filetype"], "registry");
  EXPECT_EQ(list[0]["ServiceName"], "svc");
  EXPECT_EQ(list[0]["EntryID"].get<std::string>().size(), 36u);
  EXPECT_EQ(list[0]["ChangeTraceID"], "host-job");

  // The change of a value, once the cache holds the first run.
  ASSERT_TRUE(tools::testsupport::PollUntil(
      [&] { return !caches_.GetOrAllocateRegCache(ctx_, "10.1.2.3", "").empty(); }));
  scratch_.Registry(kKey + "\"B\"=\"3\"\r\n\"A\"=\"1\"\r\n");
  ASSERT_EQ(reg.ExecuteLocalRegistry(ctx_, job), nullptr);
  ev = Received("ChangeDataResult");
  ASSERT_TRUE(ev.is_object());
  auto& updated = ev["record"]["ChangeDatas"];
  ASSERT_EQ(updated.size(), 1u) << ev.dump();
  EXPECT_EQ(updated[0]["ChangeType"], "update");
  EXPECT_EQ(updated[0]["Content"], "HKEY_LOCAL_MACHINE\\P\\A: 1\nHKEY_LOCAL_MACHINE\\P\\B: 3\n");
  EXPECT_EQ(updated[0]["ChangedFields"], (nlohmann::json{"checksum"}));

  // A test job goes as a test result under its request id, unchanged or not.
  Files files;  // a registry job reads no files
  auto installed = collector::localhost::Set(NewLocalHost(reg, files));
  auto test = Job("testreg", {{"HKEY_LOCAL_MACHINE", "P", "."}});
  ASSERT_EQ(collector::localhost::Get()->ExecuteLocalRegistry(ctx_, test), nullptr);
  collector::localhost::Set(installed);
  ev = Received("ChangeDataTestResult");
  ASSERT_TRUE(ev.is_object());
  EXPECT_EQ(ev["record"]["RequestID"], "req-1");
  EXPECT_EQ(ev["record"]["ChangeDatas"].size(), 1u);
}

}  // namespace
}  // namespace agent::discovery::windows
