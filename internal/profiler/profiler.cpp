#include "internal/profiler/profiler.h"

#include <fcntl.h>
#include <gperftools/profiler.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "collector/flags/flags.h"
#include "collector/log/logger.h"
#include "internal/addrinit/addrinit.h"
#include "internal/tolmapi/tolmapi.h"
#include "internal/tolmes/profiler/profilerCrud/profilerCrud.h"
#include "library/chans/channel.h"
#include "library/chans/select.h"
#include "library/format/format.h"
#include "platform/platform.h"

#ifndef AGENT_PROFILER_NO_HEAP
#include <gperftools/heap-profiler.h>
#include <gperftools/malloc_extension.h>

// The heap profiler's periodic dumps (one file per gigabyte allocated, per 100 MB more in use)
// are settings the library reads from the environment before the program starts; they are
// turned off here, so that profiles are taken only when asked for.
namespace FLAG__namespace_do_not_use_directly_use_DECLARE_int64_instead {
extern int64_t FLAGS_heap_profile_allocation_interval;
extern int64_t FLAGS_heap_profile_inuse_interval;
}  // namespace FLAG__namespace_do_not_use_directly_use_DECLARE_int64_instead
#endif

namespace internal::profiler {
namespace {

namespace api = internal::tolmapi;
using library::clock::Duration;
using library::errors::UIError;
using namespace std::chrono_literals;

void Print(const std::string& text) { collector::log::PrintPlain(text); }

struct Flags {
  collector::flags::BoolFlag* profile = nullptr;
  collector::flags::BoolFlag* listen = nullptr;
};

Flags& TheFlags() {
  static Flags* f = new Flags();
  return *f;
}

const std::string kListenUsage =
    "profile listener on 127.0.0.1; a heap profile as a picture: curl -s "
    "http://127.0.0.1:50000/debug/pprof/heap > heap.prof && google-pprof --png <program> "
    "heap.prof > heap.png";

// The options belong to the package: defined when it is loaded.
const bool kFlagsDefined = (DefineFlags(), true);

struct State {
  std::mutex mu;  // the fields below
  bool isProfile = false;
  bool isService = false;
  std::string service_name;
  Options options;
  std::vector<uint8_t> cpuProfileBuffer;
  std::vector<uint8_t> memProfileBuffer;
  std::atomic<int> listening_port{0};
  bool heap_tracking = false;

  std::mutex mem_run;  // heap runs one at a time
  std::mutex cpu_run;  // the library's one CPU profile
};

State& S() {
  static State* s = new State();  // lives to the end of the process
  return *s;
}

library::clock::Clock& Clk() {
  std::lock_guard lock(S().mu);
  return S().options.clock != nullptr ? *S().options.clock : library::clock::Default();
}

library::runtime::Runtime& Rt() {
  std::lock_guard lock(S().mu);
  return S().options.runtime != nullptr ? *S().options.runtime : library::runtime::Default();
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---- the profiles themselves ----

struct [[nodiscard]] Bytes {
  std::vector<uint8_t> data;
  ErrMsg err;
};

void StartHeapTracking() {
#ifndef AGENT_PROFILER_NO_HEAP
  std::lock_guard lock(S().mu);
  if (S().heap_tracking || IsHeapProfilerRunning()) {
    S().heap_tracking = true;
    return;
  }
  namespace f = FLAG__namespace_do_not_use_directly_use_DECLARE_int64_instead;
  f::FLAGS_heap_profile_allocation_interval = 0;
  f::FLAGS_heap_profile_inuse_interval = 0;
  // The prefix names where the library would dump on its own; with the dumps off and tracking
  // stopped at exit (the library dumps once then otherwise), nothing is written there.
  HeapProfilerStart("/tmp/agent-heap");
  std::atexit([] { HeapProfilerStop(); });
  S().heap_tracking = true;
#endif
}

// The heap profile of what is allocated now, after the allocator returned what it holds free.
Bytes TakeHeapProfile() {
#ifndef AGENT_PROFILER_NO_HEAP
  if (!IsHeapProfilerRunning()) return {{}, UIError("heap profiling is not active")};
  MallocExtension::instance()->ReleaseFreeMemory();
  char* text = GetHeapProfile();
  if (text == nullptr) return {{}, UIError("heap profile could not be taken")};
  std::vector<uint8_t> out(text, text + std::strlen(text));
  std::free(text);
  return {std::move(out), nullptr};
#else
  return {{}, UIError("heap profiles are not available in this build")};
#endif
}

// A CPU profile of the duration, or until stop. Only one runs at a time in the process.
Bytes TakeCPUProfile(Duration duration, std::stop_token stop, bool announce) {
  std::unique_lock run(S().cpu_run, std::try_to_lock);
  ProfilerState state{};
  ProfilerGetCurrentState(&state);
  if (!run.owns_lock() || state.enabled) return {{}, UIError("cpu profiling already in use")};

  const char* tmp = std::getenv("TMPDIR");
  std::string path =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/agent-cpu-XXXXXX";
  const int fd = ::mkstemp(path.data());
  if (fd < 0) {
    return {{},
            library::errors::Errorf("unable to create the profile file - err: %s",
                                    std::strerror(errno))};
  }
  ::close(fd);
  if (ProfilerStart(path.c_str()) == 0) {
    ::unlink(path.c_str());
    return {{}, UIError("cpu profiling could not be started")};
  }
  Clk().SleepFor(duration, stop);
  if (announce) Print("stopping CPU profiler");
  ProfilerStop();
  const std::string data = ReadAll(path);
  ::unlink(path.c_str());
  return {std::vector<uint8_t>(data.begin(), data.end()), nullptr};
}

// ---- saving ----

ErrMsg Save(const Request& request, bool cpu) {
  const char* kind = cpu ? "cpu" : "mem";
  std::vector<uint8_t> data;
  bool service = false;
  std::string name;
  Options options;
  {
    std::lock_guard lock(S().mu);
    data = cpu ? S().cpuProfileBuffer : S().memProfileBuffer;
    service = S().isService;
    name = S().service_name;
    options = S().options;
  }
  if (data.empty()) {
    return UIError(library::format::Sprintf("Missing pprof data in %sProfileBuffer", kind));
  }
  if (service) {
    if (!request) return UIError("Missing profiler request entry");
    const api::Context ctx = api::NewTraceID(api::NewCtx(internal::addrinit::ServiceID())).ctx;
    auto answer = std::make_shared<internal::tolmes::profiler::Profiler>();
    answer->ServiceName = name;
    answer->RequestID = request->ID;
    answer->RequestType = "response";
    answer->ProfileType = kind;
    answer->Address = internal::addrinit::ServicePrivateIP();
    (cpu ? answer->CpuPProf : answer->MemPProf) = std::move(data);
    Print(library::format::Sprintf("exporting %s profile for requestID:%v", kind, request->ID));
    auto [ok, err] = internal::tolmes::profiler::profilerCrud::Obj().PutByID(ctx, answer);
    (void)ok;
    return err ? library::errors::Error(err) : nullptr;
  }
  const std::string file = ProfileFileName(
      options.dir, name, internal::addrinit::ServicePrivateIP(), Clk().Now().Local(), kind);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return library::errors::Errorf("open %s: %s", file, std::strerror(errno));
  ::fchmod(fd, 0644);  // a replaced file keeps no other mode
  size_t at = 0;
  while (at < data.size()) {
    const ssize_t n = ::write(fd, data.data() + at, data.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = errno;
      ::close(fd);
      return library::errors::Errorf("write %s: %s", file, std::strerror(e));
    }
    at += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    return library::errors::Errorf("close %s: %s", file, std::strerror(errno));
  }
  Print(library::format::Sprintf("exporting %s profile file:%v", kind, file));
  return nullptr;
}

// One run: a new, empty buffer of the kind, the profile taken into it, then saved. A failure is
// printed and returned.
ErrMsg Run(bool cpu, const Request& request, const std::function<Bytes()>& take) {
  auto buffer = [cpu]() -> std::vector<uint8_t>& {
    return cpu ? S().cpuProfileBuffer : S().memProfileBuffer;
  };
  {
    std::lock_guard lock(S().mu);
    buffer().clear();
  }
  auto [data, err] = take();
  if (!err) {
    {
      std::lock_guard lock(S().mu);
      buffer() = std::move(data);
    }
    err = Save(request, cpu);
  }
  if (err) Print(err->Error());
  return err;
}

ErrMsg RunCPU(const Request& request, std::stop_token stop) {
  Duration duration = defaultCPUProfileDuration;
  if (request && request->Duration.count() != 0) duration = request->Duration;
  Print("starting CPU profiler - duration:" + library::clock::DurationString(duration));
  return Run(true, request, [&] { return TakeCPUProfile(duration, stop, true); });
}

// ---- the tasks ----

ErrMsg Trigger(std::stop_token stop, library::chans::Channel<int> signals, bool cpu) {
  while (!stop.stop_requested()) {
    auto got = signals.Receive(stop);
    if (!got) break;
    bool active = false;
    {
      std::lock_guard lock(S().mu);
      active = S().isProfile;
    }
    if (!active) {
      Print("\nProfiler is not active. Use -profile flag to activate profiler.");
      continue;
    }
    if (cpu) {
      (void)RunCPU(nullptr, stop);
    } else {
      (void)RunMemProfiler(nullptr);
    }
  }
  return nullptr;
}

std::string IndexPage() {
  return "<html><head><title>/debug/pprof/</title></head><body>\n"
         "<p>Profiles of this process:</p>\n"
         "<a href=\"heap\">heap</a>: the memory in use, by where it was allocated<br>\n"
         "<a href=\"profile\">profile</a>: a CPU profile (?seconds=N, 30 by default)<br>\n"
         "</body></html>\n";
}

void Serve(httplib::Server& srv, std::stop_token stop) {
  srv.new_task_queue = [] { return new httplib::ThreadPool(2); };
  srv.Get("/debug/pprof", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/debug/pprof/");
  });
  srv.Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(IndexPage(), "text/html; charset=utf-8");
  });
  srv.Get("/debug/pprof/heap", [](const httplib::Request&, httplib::Response& res) {
    auto [data, err] = TakeHeapProfile();
    if (err) {
      res.status = 500;
      res.set_content(err->Error() + "\n", "text/plain; charset=utf-8");
      return;
    }
    res.set_header("Content-Disposition", "attachment; filename=\"heap\"");
    res.set_content(std::string(data.begin(), data.end()), "application/octet-stream");
  });
  srv.Get("/debug/pprof/profile", [stop](const httplib::Request& req, httplib::Response& res) {
    long seconds = 30;
    if (req.has_param("seconds")) {
      char* end = nullptr;
      const std::string v = req.get_param_value("seconds");
      seconds = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || seconds <= 0 || seconds > 3600) {
        res.status = 400;
        res.set_content("bad seconds: " + v + "\n", "text/plain; charset=utf-8");
        return;
      }
    }
    auto [data, err] = TakeCPUProfile(std::chrono::seconds(seconds), stop, false);
    if (err) {
      res.status = 500;
      res.set_content(err->Error() + "\n", "text/plain; charset=utf-8");
      return;
    }
    res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
    res.set_content(std::string(data.begin(), data.end()), "application/octet-stream");
  });
}

// The listener: bound to the loopback address only, since its pages need no login.
ErrMsg Listen(std::stop_token stop, std::string port_text) {
  Print("profile listener on http://127.0.0.1:" + port_text + "/debug/pprof");
  Print("heap profile as a picture: curl -s http://127.0.0.1:" + port_text +
        "/debug/pprof/heap > heap.prof && google-pprof --png <program> heap.prof > heap.png");
  Print("CPU profile as a picture: curl -s http://127.0.0.1:" + port_text +
        "/debug/pprof/profile > cpu.prof && google-pprof --png <program> cpu.prof > cpu.png");
  httplib::Server srv;
  Serve(srv, stop);
  const int port = std::atoi(port_text.c_str());
  if (port == 0) {
    const int got = srv.bind_to_any_port("127.0.0.1");
    if (got < 0) return nullptr;
    S().listening_port = got;
  } else {
    if (!srv.bind_to_port("127.0.0.1", port)) return nullptr;  // gives up silently
    S().listening_port = port;
  }
  std::atomic<bool> done{false};
  std::thread serving([&] {
    srv.listen_after_bind();
    done = true;
  });
  {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, stop, [] { return false; });
  }
  // A stop that comes before the server runs is missed by it: ask until it has ended.
  while (!done) {
    srv.stop();
    std::this_thread::sleep_for(5ms);
  }
  serving.join();
  S().listening_port = 0;
  return nullptr;
}

// Service mode: profile requests from the store, one per pass.
ErrMsg Poll(std::stop_token stop) {
  Print("starting ES profiler listener");
  const api::Context ctx =
      api::WithTraceID(api::NewCtx(internal::addrinit::ServiceID()), "profiler");
  std::string name;
  {
    std::lock_guard lock(S().mu);
    name = S().service_name;
  }
  library::clock::Time last = Clk().Now().UTC();
  while (!stop.stop_requested()) {
    if (!Clk().SleepFor(30s, stop)) break;
    internal::tolmes::escrud::ESOption q;
    q.Terms = {{"ServiceName.keyword", {name}}, {"RequestType.keyword", {"request"}}};
    q.RangeField = "CreatedAt";
    q.RangeFrom = last;
    auto [req, found, err] =
        internal::tolmes::profiler::profilerCrud::Obj().GetByQuery(ctx, {std::move(q)});
    if (err) Print(err->Error());
    if (!found || !req) continue;
    ErrMsg rerr;
    if (req->ProfileType == "cpu") {
      rerr = RunCPU(req, stop);
    } else if (req->ProfileType == "mem") {
      rerr = RunMemProfiler(req);
    }
    if (rerr) Print(rerr->Error());
    last = Clk().Now().UTC();
  }
  return nullptr;
}

}  // namespace

void DefineFlags() {
  auto& set = collector::flags::CommandLine();
  Flags& f = TheFlags();
  if (f.profile == nullptr) {
    f.profile = set.Bool("profile", false, "enable memory and cpu profiling on request").flag;
  }
  if (f.listen == nullptr) f.listen = set.Bool("profilelisten", false, kListenUsage).flag;
}

void Initialize(const std::string& service_name) { Initialize(service_name, Options{}); }

void Initialize(const std::string& service_name, Options options) {
  (void)kFlagsDefined;
  DefineFlags();
  {
    std::lock_guard lock(S().mu);
    S().service_name = service_name;
    S().options = std::move(options);
  }
  library::runtime::Runtime& rt = Rt();
  for (bool cpu : {true, false}) {
    library::chans::Channel<int> signals(1);
    const int sig = cpu ? platform::kSignalProfileCPU : platform::kSignalProfileMem;
    if (auto err = platform::Host()->NotifySignals({sig}, signals)) Print(err->Error());
    rt.Go(cpu ? "CPUSignal" : "MemSignal",
          [signals, cpu](std::stop_token stop) { return Trigger(stop, signals, cpu); });
  }
  const bool profile = TheFlags().profile != nullptr && TheFlags().profile->Get();
  const bool listen = TheFlags().listen != nullptr && TheFlags().listen->Get();
  if (profile || listen) StartHeapTracking();
  if (listen) {
    std::string port;
    {
      std::lock_guard lock(S().mu);
      port = S().options.listen_port;
    }
    if (port.empty()) port = ListenPort(internal::addrinit::Current().ServicePort);
    rt.Go("profilelisten", [port](std::stop_token stop) { return Listen(stop, port); });
  }
  if (!profile) return;
  const bool service = internal::addrinit::IsServices(service_name);
  {
    std::lock_guard lock(S().mu);
    S().isProfile = true;
    S().isService = service;
  }
  if (!service) {
    Print(library::format::Sprintf(
        "initialize profiler (use kill -%d <pid> to profile memory or kill -%d <pid> to profile "
        "cpu for 10mins)",
        platform::kSignalProfileMem, platform::kSignalProfileCPU));
    return;
  }
  Print("initialize profiler (use admincli to dump memory or cpu pprof to ES)");
  rt.Go("Listener", [](std::stop_token stop) { return Poll(stop); });
}

ErrMsg RunCPUProfiler(const Request& request) { return RunCPU(request, Rt().StopToken()); }

ErrMsg RunMemProfiler(const Request& request) {
  std::lock_guard run(S().mem_run);
  Print("starting memory profiler");
  return Run(false, request, TakeHeapProfile);
}

ErrMsg SaveCPUProfiler(const Request& request) { return Save(request, true); }
ErrMsg SaveMemProfiler(const Request& request) { return Save(request, false); }

std::string ListenPort(const std::string& service_port) {
  return service_port.empty() ? "50000" : "5" + service_port;
}

std::string ProfileFileName(const std::string& dir, const std::string& service,
                            const std::string& address, const library::clock::Time& local,
                            const std::string& kind) {
  return dir + "/" + service + "-" + address + "-" + local.Format("20060102150405") + "-" + kind +
         ".pprof";
}

bool HeapProfilesSupported() {
#ifndef AGENT_PROFILER_NO_HEAP
  return true;
#else
  return false;
#endif
}

int ListeningPort() { return S().listening_port.load(); }

void ResetForTest() {
  std::lock_guard lock(S().mu);
  S().isProfile = false;
  S().isService = false;
  S().service_name.clear();
  S().options = Options{};
  S().cpuProfileBuffer.clear();
  S().memProfileBuffer.clear();
}

}  // namespace internal::profiler
