// File job runs over a temporary tree, the recipe's commands run by /bin/sh through the local
// client as they would run on a Linux device: records compared run against run and submitted,
// a large text file, a test job, a failed collection and the time limit.
#include "collector/executor/executorfile/runner.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "collector/client/connclient/localclient/localclient.h"
#include "collector/client/serviceclient/recording_test.h"
#include "collector/executor/checksum/checksum.h"
#include "collector/executor/executorfile/linuxrecipe_test.h"
#include "collector/log/capture_test.h"
#include "internal/tolmapi/tolmapi.h"
#include "tools/testsupport/wait.h"

namespace collector::executor::executorfile {
namespace {

namespace api = internal::tolmapi;
namespace cc = collector::client::connclient;
namespace serviceclient = collector::client::serviceclient;
using namespace std::chrono_literals;
using ChangeData = internal::messagetypes::changeservice::ChangeData;

class TempDir {
 public:
  explicit TempDir(const char* prefix) {
    std::string templ = (std::filesystem::temp_directory_path() / prefix).string() + "-XXXXXX";
    if (::mkdtemp(templ.data()) != nullptr) path_ = templ;
  }
  ~TempDir() {
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The local client, with a gate: a command that starts with the gated text waits until its
// context is cancelled. It records whether it was ever closed while a command ran.
class GatedClient final : public cc::ConnClientBase<cc::ConnClient> {
 public:
  GatedClient(std::shared_ptr<cc::DeviceConfig> device, std::string gated)
      : local_(device, {}, 120s), gated_(std::move(gated)) {
    Device = std::move(device);
  }
  cc::ExecuteCommandResult ExecuteCommand(const cc::Context& ctx, const std::string& line,
                                          const cc::ExecuteCommandOptions& options) override {
    running_ = true;
    cc::ExecuteCommandResult r;
    if (!gated_.empty() && line.rfind(gated_, 0) == 0) {
      gate_reached_ = true;
      ctx.WaitDone(60s);
      std::this_thread::sleep_for(20ms);  // a close during the command would be seen here
      r.ctx = ctx;
      r.err = library::errors::Error("stopped at the gate");
    } else {
      r = local_.ExecuteCommand(ctx, line, options);
    }
    running_ = false;
    return r;
  }
  ErrMsg Close(const cc::Context&, bool) override {
    if (running_) closed_while_running_ = true;
    if (MarkClosed()) closes_++;
    return nullptr;
  }
  std::string GetConnProtocolType() const override { return "ssh"; }

  std::atomic<bool> running_{false}, gate_reached_{false}, closed_while_running_{false};
  std::atomic<int> closes_{0};

 private:
  cc::localclient::LocalClient local_;
  std::string gated_;
};

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = collector::log::CaptureAllLevels();
    serviceclient::SetClient(recorder_);
    job_ = std::make_shared<JobConfigData>();
    job_->ID = "job-1";
    job_->Type = "monitor";
    job_->Service = std::make_shared<internal::messagetypes::service::ServiceConfig>();
    job_->Service->Name = "svc";
    job_->Service->Owner = "owner";
    job_->Service->Timeout = 60s;
    job_->Service->MonitoredFiles.Paths = {tree_.path() + "/**/*", tree_.path() + "/*"};
    job_->Service->MonitoredFiles.IgnoreFiles = {"*.swp"};
    job_->Device = std::make_shared<internal::messagetypes::device::DeviceConfig>();
    job_->Device->Addr = "10.2.3.4";
    job_->Device->DeviceType = "serveros";
    job_->Device->Properties["sshport"] = "22";
    caches_.Initialize(Ctx());
  }
  void TearDown() override { serviceclient::SetClient(nullptr); }

  Context Ctx() {
    Context ctx = api::WithJob(api::WithTraceID({}, "file-job"), job_);
    ctx = api::WithCommandFunction(ctx, testing::LinuxRecipe());
    ctx = api::WithConnClient(ctx, api::NewCell<api::ConnClientSlot>());
    return ctx.With(std::string(api::kTestChangeEntryCount), counter_);
  }
  FileRunner Runner(std::shared_ptr<cc::ConnClient> client = nullptr,
                    library::clock::Clock* clock = nullptr) {
    FileRunnerOptions o;
    o.runtime = &rt_;
    o.clock = clock;
    o.caches = &caches_;
    o.connect = [this, client](const Context& ctx, const JobConfigData&, std::string_view) {
      std::shared_ptr<cc::ConnClient> c =
          client ? client
                 : std::make_shared<cc::localclient::LocalClient>(
                       job_->Device, library::encryption::EncryptedString(), 120s);
      return client::ConnectResult{cc::StoreConnClient(ctx, c), 22, nullptr};
    };
    return FileRunner(std::move(o));
  }
  void Write(const std::string& name, const std::string& text, mode_t mode = 0644) {
    const std::string path = tree_.path() + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::trunc) << text;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  // The records of the last submission, by path relative to the tree.
  std::map<std::string, ChangeData> Submitted() {
    std::map<std::string, ChangeData> out;
    std::lock_guard lock(recorder_->mu);
    if (recorder_->calls.empty()) return out;
    for (const auto& cd : recorder_->calls.back().changes) {
      std::string r = cd->Gateway().Resource;
      if (r.rfind(tree_.path() + "/", 0) == 0) r = r.substr(tree_.path().size() + 1);
      out[r] = *cd;
    }
    return out;
  }
  bool CacheHolds(size_t n) {
    return tools::testsupport::PollUntil(
        [&] { return caches_.GetOrAllocateFilesCache(Ctx(), "10.2.3.4", "").size() == n; }, 5s);
  }

  std::shared_ptr<collector::log::CaptureWriter> log_;
  std::shared_ptr<serviceclient::RecordingClient> recorder_ =
      std::make_shared<serviceclient::RecordingClient>();
  api::CellRef<int64_t> counter_ = api::NewCell<int64_t>(-1);
  TempDir tree_{"filejob-tree"};
  TempDir cache_dir_{"filejob-caches"};
  cache::Caches caches_{cache_dir_.path()};
  library::runtime::Runtime rt_{library::clock::Real()};
  std::shared_ptr<JobConfigData> job_;
};

using Fields = std::vector<std::string>;

TEST_F(RunnerTest, EditsAdditionsAndRemovalsRunAfterRun) {
  Write("app.conf", "port=8080\n");
  Write("conf.d/db.conf", "user=app\n");
  Write("conf.d/old.conf", "gone soon\n");
  Write("conf.d/x.swp", "ignored\n");
  Write("big.log", std::string(kTextFileLimit + 1, 'x'));
  Write("bin.dat", std::string("\x7f"
                               "ELF\x02\x01\x01\0\0\0",
                               10) +
                       std::string(600, '\0'));
  FileRunner runner = Runner();

  ASSERT_EQ(runner.ExecuteSSHFile(Ctx(), *job_), nullptr);
  auto first = Submitted();
  ASSERT_EQ(first.size(), 6u) << log_->Text();  // conf.d itself is listed too
  for (const auto& [path, cd] : first) {
    EXPECT_EQ(cd.Gateway().ChangeType, "new") << path;
    EXPECT_EQ(cd.Internal().ChangedFields, (Fields{"filetype", "permission", "owner", "group",
                                                   "security", "size", "datetime", "checksum"}))
        << path;
  }
  const auto& app = first.at("app.conf").Gateway();
  EXPECT_EQ(app.Filetype, "text file");
  EXPECT_EQ(app.Content, "port=8080");
  EXPECT_EQ(app.Checksum, checksum::CreateChecksum("port=8080\n"));
  EXPECT_EQ(app.Permission, "-rw-r--r--");
  EXPECT_EQ(app.Size, 10);
  EXPECT_EQ(first.at("conf.d").Gateway().Filetype, "directory");
  EXPECT_EQ(first.at("bin.dat").Gateway().Filetype, "binary file");
  // Too large to read: the record carries its metadata as its content.
  const auto& big = first.at("big.log").Gateway();
  EXPECT_EQ(big.Filetype, "large text file");
  EXPECT_EQ(big.Checksum, checksum::CreateChecksum(std::string(kTextFileLimit + 1, 'x')));
  EXPECT_EQ(big.Content.rfind("-rw-r--r-- " + app.Owner + " " + app.Group + " 2097153 ", 0), 0u)
      << big.Content;
  EXPECT_EQ(big.Content.substr(big.Content.size() - 8), "/big.log");
  ASSERT_TRUE(CacheHolds(6));

  // Edit one file, add one, remove one.
  Write("app.conf", "port=9090\nhost=db\n", 0600);
  Write("conf.d/new.conf", "fresh\n");
  std::filesystem::remove(tree_.path() + "/conf.d/old.conf");
  ASSERT_EQ(runner.ExecuteSSHFile(Ctx(), *job_), nullptr);
  auto second = Submitted();
  ASSERT_EQ(second.size(), 6u);
  EXPECT_EQ(second.count("conf.d/old.conf"), 0u) << "a removed file is not reported";
  EXPECT_EQ(second.at("conf.d/new.conf").Gateway().ChangeType, "new");
  const auto& edited = second.at("app.conf");
  EXPECT_EQ(edited.Gateway().ChangeType, "update");
  EXPECT_EQ(edited.Internal().ChangedFields, (Fields{"permission", "size", "checksum"}));
  EXPECT_EQ(edited.Gateway().Content, "port=9090\nhost=db");
  EXPECT_EQ(edited.Gateway().Permission, "-rw-------");
  for (const char* same : {"conf.d/db.conf", "big.log", "bin.dat", "conf.d"}) {
    EXPECT_EQ(second.at(same).Gateway().ChangeType, "unchanged") << same;
  }
  EXPECT_EQ(log_->Count("submitting 6 file change entries"), 2);
}

// A run's change records come in the map's order, each the record one thread alone makes, and
// the map is left with the records the cache stores: made on one thread (most records unchanged,
// each let go at once) or on two (many records to cache).
TEST_F(RunnerTest, ARunsChangeRecordsKeepTheMapsOrderAndLeaveTheRecordsToCache) {
  for (const int every : {3, -3}) {  // one record in three new, or two in three
    SCOPED_TRACE(every);
    FileDataMap files;
    for (int i = 0; i < 6000; ++i) {
      FileData fd;
      fd.G().Resource = "/srv/app/f" + std::to_string(i) + ".conf";
      const bool fresh = every > 0 ? i % every == 0 : i % -every != 0;
      fd.G().ChangeType = fresh ? "new" : "unchanged";
      fd.G().Permission = "-rw-r--r--";
      fd.G().Size = i;
      fd.G().Checksum = "sum " + std::to_string(i);
      if (i % 2 == 0) fd.SetContent("port=" + std::to_string(i));
      files.emplace(cache::cachekey::GetFileCacheKey("svc", "owner", fd.G().Resource),
                    std::move(fd));
    }
    FileDataMap cached;
    for (const auto& [key, fd] : files) {
      if (fd.G().ChangeType == "new") cached.emplace(key, fd);
    }
    FileDataMap one = files, split = files;
    const auto alone = MakeFilesChangeData(Ctx(), one);
    const auto threads = MakeFilesChangeData(Ctx(), split, &rt_);
    EXPECT_EQ(one, cached);
    EXPECT_EQ(split, cached);
    ASSERT_EQ(alone.size(), files.size());
    ASSERT_EQ(threads.size(), files.size());
    // But for the time each draws anew.
    const auto timeless = [](ChangeData cd) {
      cd.Internal().CollectionDuration = {};
      return cd;
    };
    auto it = files.begin();
    for (size_t i = 0; i < files.size(); ++i, ++it) {
      ASSERT_EQ(threads[i]->Gateway().Resource, it->second.G().Resource) << i;
      ASSERT_EQ(timeless(*threads[i]), timeless(*it->second.GetChangeData(Ctx()))) << i;
      ASSERT_EQ(timeless(*alone[i]), timeless(*threads[i])) << i;
      // An unchanged record, which the forwarder may hold back for minutes, holds no other.
      if (it->second.G().ChangeType == "unchanged") {
        EXPECT_EQ(threads[i].use_count(), 1) << i;
      }
    }
  }
}

TEST_F(RunnerTest, ATestJobWithNothingFoundReportsOnePlaceholder) {
  job_->Type = "testfile";
  job_->Service->MonitoredFiles.Paths = {tree_.path() + "/*.none"};
  ASSERT_EQ(Runner().ExecuteSSHFile(Ctx(), *job_), nullptr);
  auto got = Submitted();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got.begin()->first, "no files found");
  EXPECT_EQ(counter_->Get(), 1);
  EXPECT_EQ(recorder_->calls.back().job_type, "testfile");
}

TEST_F(RunnerTest, AFailedCollectionSubmitsNothing) {
  Write("a.conf", "x\n");
  job_->Service->MonitoredFiles.Paths = {"/nonexistent-dir/[x]/y"};
  ASSERT_EQ(Runner().ExecuteTelnetFile(Ctx(), *job_), nullptr);
  EXPECT_EQ(recorder_->Calls(), 0u);
  EXPECT_EQ(log_->Count("Job error servicename:svc serviceowner:owner addr:10.2.3.4"), 1);

  // An SSH test job reports the failure as its one record.
  job_->Type = "testfile";
  ASSERT_EQ(Runner().ExecuteSSHFile(Ctx(), *job_), nullptr);
  auto got = Submitted();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got.begin()->first, "error");
  EXPECT_NE(got.begin()->second.Gateway().Content.find("No such file"), std::string::npos);
}

TEST_F(RunnerTest, ATimeOutSubmitsNothingAndTheWorkerKeepsItsConnection) {
  Write("a.conf", "x\n");
  library::clock::FakeClock clock;
  auto client = std::make_shared<GatedClient>(job_->Device, "md5sum");
  FileRunner runner = Runner(client, &clock);
  Context ctx = Ctx();
  const size_t idle = clock.Waiters();
  ErrMsg err = library::errors::Error("not returned");
  std::thread run([&] { err = runner.ExecuteSSHFile(ctx, *job_); });
  ASSERT_TRUE(clock.BlockUntilWaiters(idle + 1));
  ASSERT_TRUE(tools::testsupport::PollUntil([&] { return client->gate_reached_.load(); }))
      << "listing and types ran in the shell";
  clock.Advance(59s);
  EXPECT_FALSE(client->gate_reached_ == false);
  clock.Advance(1s);
  run.join();
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(recorder_->Calls(), 0u);
  EXPECT_EQ(log_->Count("Job timeout servicename:svc serviceowner:owner addr:10.2.3.4"), 1);
  // The job's completion finds no client to close; the worker closes it when it ends.
  EXPECT_EQ(api::GetConnClient(ctx), nullptr);
  EXPECT_TRUE(tools::testsupport::PollUntil([&] { return client->closes_ > 0; }));
  EXPECT_EQ(client->closes_, 1);
  EXPECT_FALSE(client->closed_while_running_);
  EXPECT_EQ(caches_.FilesCacheUpdateChan().Size(), 0u);
}

}  // namespace
}  // namespace collector::executor::executorfile
