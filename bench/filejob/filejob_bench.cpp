// A file job over trees of small text files (100 a directory), beside `find DIR -type f -exec
// md5sum {} +` over the same tree in the same run, interleaved and repeated. The job runs on the
// agent's own host (the host functions read the files in process) through the job engine's file
// runner, as the agent runs it: expansion, records, checksums and contents, comparison with the
// file cache, submission. Its first run finds every file new (a device with an empty cache); its
// unchanged run compares with the cache the first run left and finds every file unchanged. The
// peer is a cold process (its start is a few milliseconds of the smallest tree); the job is timed
// inside this process. Prints medians with their ranges and the ratios of each round's pair, of
// wall time and of processor time (the peer's includes its starter, a small process), and the
// pages each run faulted in per file (fresh memory the job touched: a figure the machine's load
// does not blur, where a fault can cost tens of microseconds on a loaded virtual machine). The
// allocator is set up as the agent's start-up sets it (allocator.cpp, and the arenas bounded),
// and each run starts from a heap handed back to the host, as the agent's is between two runs
// of a job.
//
//   bench_filejob [sizes=1000,10000,50000] [rounds=5] [shell] [warm]
//
// "warm" leaves the heap as the last run left it, as for a job run again within the agent's
// check at rest (30 s): the run may find the pages it needs already there.
// "shell" adds the job through the Linux file-collection recipe ("ls", "file", "md5sum", one
// "cat" per text file) as on a device reached over SSH, at the smallest size only: that work is
// the device's recipe, a process per text file.
#include <sys/resource.h>  // the C library's own headers first: they define __GLIBC__
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/discovery/windows/localhost.h"
#include "agent/main/memory.h"
#include "bench/common/bench.h"
#include "collector/cache/datacache.h"
#include "collector/client/connclient/localclient/localclient.h"
#include "collector/client/serviceclient/recording_test.h"
#include "collector/executor/executorfile/linuxrecipe_test.h"
#include "collector/executor/executorfile/runner.h"
#include "collector/localhost/localhost.h"
#include "internal/tolmapi/tolmapi.h"

namespace {

namespace api = internal::tolmapi;
namespace ef = collector::executor::executorfile;
using ef::Context;
using ef::ErrMsg;
using namespace std::chrono_literals;

// The pages the process has faulted in so far (minor faults, all its threads): the fresh memory
// a piece of work touched, a figure the machine's load does not blur.
double MinorFaults() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_minflt);
}

std::vector<int> Sizes(const char* arg) {
  std::vector<int> out;
  for (const char* p = arg; *p != '\0';) {
    char* end = nullptr;
    const long n = std::strtol(p, &end, 10);
    if (end == p || n <= 0) break;
    out.push_back(static_cast<int>(n));
    p = *end == ',' ? end + 1 : end;
  }
  return out;
}

void MakeTree(const std::string& root, int files) {
  for (int i = 0; i < files; ++i) {
    const std::string dir = root + "/d" + std::to_string(i / 100);
    if (i % 100 == 0) std::filesystem::create_directories(dir);
    std::ofstream(dir + "/f" + std::to_string(i) + ".conf")
        << "# settings " << i << "\nport=" << 1000 + i << "\nhost=host" << i % 17
        << ".example\nopts=a,b,c\n";
  }
}

class JobBench {
 public:
  JobBench(const std::string& root, int files, const std::string& caches_dir, bool warm)
      : root_(root), files_(files), warm_(warm), caches_(caches_dir) {
    caches_.Initialize(ctx0_);
  }

  // One run on the device of the address: on the host itself, or through the shell recipe.
  // The seconds it took (and in *cpu the processor time the process spent meanwhile, all its
  // threads); exits when the job failed or found fewer files than the tree holds.
  double Run(const std::string& addr, bool host, const std::string& want_change,
             double* cpu = nullptr, double* faults = nullptr) {
    auto job = std::make_shared<ef::JobConfigData>();
    job->ID = "bench";
    job->Type = "monitor";
    job->Service = std::make_shared<internal::messagetypes::service::ServiceConfig>();
    job->Service->Name = "svc";
    job->Service->Owner = "owner";
    job->Service->Timeout = 3600s;
    job->Service->MonitoredFiles.Paths = {root_ + (host ? "/*/*.conf" : "/**/*.conf")};
    auto device = std::make_shared<internal::messagetypes::device::DeviceConfig>();
    device->DeviceType = "serveros";
    device->Properties[host ? "isagent" : "sshport"] = host ? "true" : "22";
    device->Addr = addr;
    job->Device = device;
    Context ctx = api::WithJob(ctx0_, job);
    ctx = api::WithCommandFunction(ctx, ef::testing::LinuxRecipe());
    ctx = api::WithConnClient(ctx, api::NewCell<api::ConnClientSlot>());
    ef::FileRunnerOptions o;
    o.runtime = &rt_;
    o.caches = &caches_;
    o.connect = [device](const Context& c, const ef::JobConfigData&, std::string_view) {
      auto client = std::make_shared<collector::client::connclient::localclient::LocalClient>(
          device, library::encryption::EncryptedString(), 120s);
      return collector::client::ConnectResult{
          collector::client::connclient::StoreConnClient(c, client), 0, nullptr};
    };
    ef::FileRunner runner(std::move(o));
    // What the run freed and what its cache write freed went back to the host, as the agent's
    // check at rest hands it back between two runs of a job (agent/main/memory.cpp: every 30 s,
    // when over 1 MiB is held free): each run starts from the heap the agent has at rest.
#if defined(__GLIBC__)
    if (!warm_) ::malloc_trim(0);
#endif
    const auto start = bench::Clock::now();
    const double cpu_start = bench::CpuSeconds();
    const double faults_start = MinorFaults();
    ErrMsg err = host ? runner.ExecuteLocalFile(ctx, *job) : runner.ExecuteSSHFile(ctx, *job);
    const double took = bench::Seconds(start);
    if (cpu != nullptr) *cpu = bench::CpuSeconds() - cpu_start;
    if (faults != nullptr) *faults = MinorFaults() - faults_start;
    size_t records = 0;
    size_t wanted = 0;
    {
      std::lock_guard lock(recorder_->mu);
      for (const auto& call : recorder_->calls) {
        records += call.changes.size();
        for (const auto& cd : call.changes) wanted += cd->Gateway().ChangeType == want_change;
      }
      recorder_->calls.clear();
    }
    if (err || records != static_cast<size_t>(files_) || wanted != records) {
      std::fprintf(stderr, "the %s job on %s gave %zu records (%zu %s) of %d files%s\n",
                   host ? "host" : "shell", addr.c_str(), records, wanted, want_change.c_str(),
                   files_, err ? (": " + err->Error()).c_str() : "");
      std::exit(1);
    }
    // The cache writer stores the run before anything else is timed.
    for (int i = 0; i < 6000 && caches_.GetOrAllocateFilesCache(ctx, addr, "").size() <
                                    static_cast<size_t>(files_);
         ++i) {
      std::this_thread::sleep_for(10ms);
    }
    Settle(ctx);
    return took;
  }

 private:
  // Waits until the cache writer is done with what was queued so far: it lets go of a batch of
  // records (a run's) after writing them, and an unchanged run's it writes none of, which would
  // otherwise fall into the next run's time, as it never does when a job runs again minutes
  // later. A record queued now is stored with that batch or after it; one queued once that one
  // is stored comes in a batch of its own, which the writer takes once it has let go of the one
  // before.
  void Settle(const Context& ctx) {
    for (int pass = 0; pass < 2; ++pass) {
      const std::string resource = "/settled/" + std::to_string(++settled_);
      ef::FileData fd;
      fd.G().Address = kSettleAddr;
      fd.G().ServiceName = "svc";
      fd.G().ServiceOwner = "owner";
      fd.G().Resource = resource;
      fd.G().ChangeType = "new";
      const auto key = collector::cache::cachekey::GetFileCacheKey("svc", "owner", resource);
      ef::FileDataMap one;
      one.emplace(key, std::move(fd));
      if (caches_.FilesCacheUpdateChan().Send(std::move(one)) != collector::cache::Status::kOk) {
        return;
      }
      for (int i = 0; i < 6000 && !caches_.GetOrAllocateFilesCache(ctx, kSettleAddr, "").count(key);
           ++i) {
        std::this_thread::sleep_for(1ms);
      }
    }
  }

  static constexpr const char* kSettleAddr = "10.0.9.9";
  int settled_ = 0;
  std::string root_;
  int files_;
  bool warm_;
  collector::cache::Caches caches_;
  library::runtime::Runtime rt_{library::clock::Real()};
  std::shared_ptr<collector::client::serviceclient::RecordingClient> recorder_ = [] {
    auto r = std::make_shared<collector::client::serviceclient::RecordingClient>();
    collector::client::serviceclient::SetClient(r);
    return r;
  }();
  Context ctx0_ = api::WithTraceID({}, "bench");
};

}  // namespace

int main(int argc, char** argv) {
  // The heap the agent has: its arenas bounded as its start-up bounds them, before any thread.
  agent::main::LimitArenas();
  std::vector<int> sizes = {1000, 10000, 50000};
  int rounds = 5;
  bool shell = false;
  bool warm = false;
  for (int i = 1, plain = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "shell") {
      shell = true;
    } else if (a == "warm") {
      warm = true;
    } else if (plain++ == 0) {
      if (auto s = Sizes(argv[i]); !s.empty()) sizes = s;
    } else {
      rounds = std::max(1, std::atoi(argv[i]));
    }
  }
  agent::discovery::windows::Registry registry;  // the job reads files only
  agent::discovery::windows::Files files;
  collector::localhost::Set(agent::discovery::windows::NewLocalHost(registry, files));

  std::printf("file job on the agent's host against find DIR -type f -exec md5sum {} +\n");
  std::printf("%d rounds per size; seconds: median [range]; ratios of each round's pair\n", rounds);
  std::printf("each run from %s\n", warm ? "the heap the last one left (warm)"
                                         : "a heap handed back to the host, as at rest");
  for (int n : sizes) {
    bench::ScratchDir tree("filejob-bench-tree");
    bench::ScratchDir caches_dir("filejob-bench-caches");
    MakeTree(tree.path(), n);
    JobBench job(tree.path(), n, caches_dir.path(), warm);
    const std::vector<std::string> peer_argv = {
        "/bin/sh", "-c", "find '" + tree.path() + "' -type f -exec md5sum {} +"};
    // A first pass outside the figures warms the page cache and the process.
    (void)bench::RunProcess(peer_argv);
    (void)job.Run("10.0.0.1", true, "new");

    bench::Samples peer, first, unchanged, peer_cpu, first_cpu, unchanged_cpu, first_faults,
        unchanged_faults;
    for (int r = 0; r < rounds; ++r) {
      // Each round's first run is on a device of its own, so that its cache is empty.
      const std::string addr = "10.0.1." + std::to_string(r + 1);
      auto peer_run = [&] {
        bench::ProcessRun p = bench::RunProcess(peer_argv);
        if (!p.ok()) {
          std::fprintf(stderr, "find/md5sum failed\n");
          std::exit(1);
        }
        peer.Add(p.wall);
        peer_cpu.Add(p.cpu);
      };
      if (r % 2 == 0) peer_run();
      double cpu = 0;
      double faults = 0;
      first.Add(job.Run(addr, true, "new", &cpu, &faults));
      first_cpu.Add(cpu);
      first_faults.Add(faults / n);
      unchanged.Add(job.Run(addr, true, "unchanged", &cpu, &faults));
      unchanged_cpu.Add(cpu);
      unchanged_faults.Add(faults / n);
      if (r % 2 != 0) peer_run();
    }
    std::printf("%6d files: find/md5sum %s  first run %s  unchanged run %s\n", n,
                peer.Text(1, "%.3f").c_str(), first.Text(1, "%.3f").c_str(),
                unchanged.Text(1, "%.3f").c_str());
    std::printf(
        "%6d files: ratio first/peer %sx  unchanged/peer %sx  per file: peer %.1f us, "
        "first %.1f us, unchanged %.1f us\n",
        n, bench::Ratios(first, peer).Text().c_str(), bench::Ratios(unchanged, peer).Text().c_str(),
        peer.Median() / n * 1e6, first.Median() / n * 1e6, unchanged.Median() / n * 1e6);
    // On a loaded machine the wall times also count the waits for a core; the processor time
    // does not.
    std::printf("%6d files: processor time first/peer %sx  unchanged/peer %sx\n", n,
                bench::Ratios(first_cpu, peer_cpu).Text().c_str(),
                bench::Ratios(unchanged_cpu, peer_cpu).Text().c_str());
    std::printf("%6d files: pages faulted in per file: first run %s  unchanged run %s\n", n,
                first_faults.Text(1, "%.2f").c_str(), unchanged_faults.Text(1, "%.2f").c_str());
    if (shell && n == sizes.front()) {
      bench::Samples recipe;
      for (int r = 0; r < std::min(rounds, 3); ++r) {
        recipe.Add(job.Run("10.0.2." + std::to_string(r + 1), false, "new"));
      }
      std::printf("%6d files: shell recipe first run %s, ratio to the peer's median %.1fx\n", n,
                  recipe.Text(1, "%.3f").c_str(), recipe.Median() / peer.Median());
    }
  }
  collector::client::serviceclient::SetClient(nullptr);
  return 0;
}
