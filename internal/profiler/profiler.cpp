#include "internal/profiler/profiler.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gperftools/heap-profiler.h>
#include <gperftools/malloc_extension_c.h>
#include <gperftools/profiler.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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
#include "internal/profiler/options.h"
#include "internal/tolmapi/tolmapi.h"
#include "library/chans/channel.h"
#include "library/fd/fd.h"
#include "library/format/format.h"
#include "library/stringconv/integer.h"
#include "platform/platform.h"

namespace internal::profiler {
namespace {

namespace api = internal::tolmapi;
using library::clock::Duration;
using library::errors::UIError;
using namespace std::chrono_literals;

void Print(const std::string& text) { collector::log::PrintPlain(text); }

// ---- the profile libraries, found at run time ----
//
// Nothing of gperftools is linked into the program: a process that is never asked for a
// profile carries neither its allocator nor its CPU profiler. The heap functions are there only
// when the allocator was loaded with the program (PrepareProcess runs it again so); the CPU
// profiler is loaded on the first CPU profile when the allocator did not bring it.

#ifndef AGENT_PROFILER_ALLOCATOR
#define AGENT_PROFILER_ALLOCATOR "/usr/lib/x86_64-linux-gnu/libtcmalloc_and_profiler.so.4"
#endif
#ifndef AGENT_PROFILER_CPU_LIBRARY
#define AGENT_PROFILER_CPU_LIBRARY "/usr/lib/x86_64-linux-gnu/libprofiler.so.0"
#endif

// Set in the environment of the program run again, to the library put in front of LD_PRELOAD.
constexpr const char* kPreloadMarker = "AGENT_PROFILER_PRELOAD";

template <class F>
F* Find(void* lib, const char* name) {
  return reinterpret_cast<F*>(::dlsym(lib, name));
}

struct HeapFunctions {
  decltype(&::HeapProfilerStart) start = nullptr;
  decltype(&::HeapProfilerStop) stop = nullptr;
  decltype(&::IsHeapProfilerRunning) running = nullptr;
  decltype(&::GetHeapProfile) profile = nullptr;
  decltype(&::MallocExtension_ReleaseFreeMemory) release = nullptr;
  // The periodic dumps (one file per gigabyte allocated, per 100 MB more in use), settings the
  // library reads from the environment at its start.
  int64_t* allocation_interval = nullptr;
  int64_t* inuse_interval = nullptr;
  bool ok() const {
    return start && stop && running && profile && release && allocation_interval && inuse_interval;
  }
};

// The heap profiler of the allocator the program runs on, when that is gperftools'.
const HeapFunctions& Heap() {
  static const HeapFunctions h = [] {
    HeapFunctions f;
#ifndef AGENT_PROFILER_NO_HEAP
    f.start = Find<void(const char*)>(RTLD_DEFAULT, "HeapProfilerStart");
    f.stop = Find<void()>(RTLD_DEFAULT, "HeapProfilerStop");
    f.running = Find<int()>(RTLD_DEFAULT, "IsHeapProfilerRunning");
    f.profile = Find<char*()>(RTLD_DEFAULT, "GetHeapProfile");
    f.release = Find<void()>(RTLD_DEFAULT, "MallocExtension_ReleaseFreeMemory");
    f.allocation_interval =
        Find<int64_t>(RTLD_DEFAULT,
                      "_ZN61FLAG__namespace_do_not_use_directly_use_DECLARE_int64_instead"
                      "38FLAGS_heap_profile_allocation_intervalE");
    f.inuse_interval =
        Find<int64_t>(RTLD_DEFAULT,
                      "_ZN61FLAG__namespace_do_not_use_directly_use_DECLARE_int64_instead"
                      "33FLAGS_heap_profile_inuse_intervalE");
#endif
    return f;
  }();
  return h;
}

struct CPUFunctions {
  decltype(&::ProfilerStart) start = nullptr;
  decltype(&::ProfilerStop) stop = nullptr;
  decltype(&::ProfilerGetCurrentState) state = nullptr;
  std::string err;  // why there are none
};

// The CPU profiler: the allocator's, or the library of its own, loaded on first use.
const CPUFunctions& CPU() {
  static const CPUFunctions c = [] {
    CPUFunctions f;
    void* lib = RTLD_DEFAULT;
    if (::dlsym(lib, "ProfilerStart") == nullptr) {
      lib = ::dlopen(AGENT_PROFILER_CPU_LIBRARY, RTLD_NOW | RTLD_LOCAL);
      if (lib == nullptr) {
        const char* why = ::dlerror();
        f.err = std::string("cpu profiling is not available - err: ") +
                (why != nullptr ? why : AGENT_PROFILER_CPU_LIBRARY);
        return f;
      }
    }
    f.start = Find<int(const char*)>(lib, "ProfilerStart");
    f.stop = Find<void()>(lib, "ProfilerStop");
    f.state = Find<void(ProfilerState*)>(lib, "ProfilerGetCurrentState");
    if (!f.start || !f.stop || !f.state) {
      f = CPUFunctions{};
      f.err = "cpu profiling is not available - err: " AGENT_PROFILER_CPU_LIBRARY
              " lacks the profiler's functions";
    }
    return f;
  }();
  return c;
}

// A signal trigger: a run under way, and one more signal waiting for it.
struct TriggerState {
  bool running = false;
  bool queued = false;
};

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

  TriggerState cpu_trigger;
  TriggerState mem_trigger;

  std::mutex mem_run;  // heap runs one at a time
  std::mutex cpu_run;  // the library's one CPU profile
};

State& S() {
  static State* s = new State();  // lives to the end of the process
  return *s;
}

RequestStore& StoreSlot() {
  static RequestStore* store = new RequestStore();
  return *store;
}

RequestStore TheStore() {
  std::lock_guard lock(S().mu);
  return StoreSlot();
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
  const HeapFunctions& heap = Heap();
  if (!heap.ok()) {
    if (HeapProfilesSupported()) {
      Print("heap profiles are not available: the profiling allocator " AGENT_PROFILER_ALLOCATOR
            " is not loaded");
    }
    return;
  }
  std::lock_guard lock(S().mu);
  if (S().heap_tracking || heap.running()) {
    S().heap_tracking = true;
    return;
  }
  *heap.allocation_interval = 0;
  *heap.inuse_interval = 0;
  // The prefix names where the library would dump on its own; with the dumps off and tracking
  // stopped at exit (the library dumps once then otherwise), nothing is written there.
  heap.start("/tmp/agent-heap");
  std::atexit([] { Heap().stop(); });
  S().heap_tracking = true;
}

// The heap profile of what is allocated now, after the allocator returned what it holds free.
Bytes TakeHeapProfile() {
  const HeapFunctions& heap = Heap();
  if (!HeapProfilesSupported()) {
    return {{}, UIError("heap profiles are not available in this build")};
  }
  if (!heap.ok() || !heap.running()) return {{}, UIError("heap profiling is not active")};
  heap.release();
  char* text = heap.profile();
  if (text == nullptr) return {{}, UIError("heap profile could not be taken")};
  std::vector<uint8_t> out(text, text + std::strlen(text));
  std::free(text);  // the allocator's own free: it replaced the process's
  return {std::move(out), nullptr};
}

// A CPU profile of the duration, or until stop. Only one runs at a time in the process.
Bytes TakeCPUProfile(Duration duration, std::stop_token stop, bool announce) {
  const CPUFunctions& cpu = CPU();
  if (!cpu.err.empty()) return {{}, UIError(cpu.err)};
  std::unique_lock run(S().cpu_run, std::try_to_lock);
  ProfilerState state{};
  cpu.state(&state);
  if (!run.owns_lock() || state.enabled) return {{}, UIError("cpu profiling already in use")};

  const char* tmp = std::getenv("TMPDIR");
  std::string path =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/agent-cpu-XXXXXX";
  if (!library::fd::Fd(::mkstemp(path.data())).valid()) {
    return {{},
            library::errors::Errorf("unable to create the profile file - err: %s",
                                    std::strerror(errno))};
  }
  if (cpu.start(path.c_str()) == 0) {
    ::unlink(path.c_str());
    return {{}, UIError("cpu profiling could not be started")};
  }
  Clk().SleepFor(duration, stop);
  if (announce) Print("stopping CPU profiler");
  cpu.stop();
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
    const RequestStore store = TheStore();
    if (!store.put) return UIError("no profile store in this program");
    return store.put(ctx, answer);
  }
  const std::string file = ProfileFileName(
      options.dir, name, internal::addrinit::ServicePrivateIP(), Clk().Now().Local(), kind);
  library::fd::Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return library::errors::Errorf("open %s: %s", file, std::strerror(errno));
  ::fchmod(fd.get(), 0644);  // a replaced file keeps no other mode
  size_t at = 0;
  while (at < data.size()) {
    const ssize_t n = ::write(fd.get(), data.data() + at, data.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return library::errors::Errorf("write %s: %s", file, std::strerror(errno));
    at += static_cast<size_t>(n);
  }
  if (const int e = fd.CloseReporting(); e != 0) {
    return library::errors::Errorf("close %s: %s", file, std::strerror(e));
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

// The triggers hold no thread while they wait: the host's signal watcher posts a run to the
// runtime's pool. Each kind runs one signal at a time and keeps room for one more; a signal
// that finds that taken is dropped.
void HandleSignal(bool cpu, std::stop_token stop) {
  bool active = false;
  {
    std::lock_guard lock(S().mu);
    active = S().isProfile;
  }
  if (!active) {
    Print("\nProfiler is not active. Use -profile flag to activate profiler.");
  } else if (cpu) {
    (void)RunCPU(nullptr, stop);
  } else {
    (void)RunMemProfiler(nullptr);
  }
}

TriggerState& TriggerOf(bool cpu) { return cpu ? S().cpu_trigger : S().mem_trigger; }

void DrainTrigger(bool cpu, std::stop_token stop) {
  for (;;) {
    HandleSignal(cpu, stop);
    std::lock_guard lock(S().mu);
    TriggerState& t = TriggerOf(cpu);
    if (!t.queued || stop.stop_requested()) {
      t = TriggerState{};
      return;
    }
    t.queued = false;
  }
}

void OnProfileSignal(bool cpu) {
  {
    std::lock_guard lock(S().mu);
    TriggerState& t = TriggerOf(cpu);
    if (t.running) {
      t.queued = true;
      return;
    }
    t.running = true;
  }
  library::runtime::Runtime& rt = Rt();
  const std::stop_token stop = rt.StopToken();
  if (rt.Pool().Post([cpu, stop] { DrainTrigger(cpu, stop); }) != library::chans::Status::kOk) {
    std::lock_guard lock(S().mu);
    TriggerOf(cpu) = TriggerState{};
  }
}

std::string IndexPage() {
  return "<html><head><title>/debug/pprof/</title></head><body>\n"
         "<p>Profiles of this process:</p>\n"
         "<a href=\"heap\">heap</a>: the memory in use, by where it was allocated<br>\n"
         "<a href=\"profile\">profile</a>: a CPU profile (?seconds=N, 30 by default)<br>\n"
         "</body></html>\n";
}

// One answer of the listener.
struct Page {
  int status = 200;
  std::string type = "text/plain; charset=utf-8";
  std::string body;
  std::string location;    // a redirect's
  std::string attachment;  // the file name a profile is offered under
};

Page Text(int status, std::string body) {
  Page p;
  p.status = status;
  p.body = std::move(body);
  return p;
}

Page Profile(Bytes taken, const char* name) {
  if (taken.err) return Text(500, taken.err->Error() + "\n");
  Page p;
  p.type = "application/octet-stream";
  p.body.assign(taken.data.begin(), taken.data.end());
  p.attachment = name;
  return p;
}

// The value of a query parameter ("" when absent).
std::string QueryValue(const std::string& query, const std::string& name, bool* present) {
  *present = false;
  size_t at = 0;
  while (at <= query.size()) {
    size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    const std::string part = query.substr(at, end - at);
    const size_t eq = part.find('=');
    if (part.substr(0, eq) == name) {
      *present = true;
      return eq == std::string::npos ? "" : part.substr(eq + 1);
    }
    at = end + 1;
  }
  return "";
}

Page Route(const std::string& method, const std::string& target, std::stop_token stop) {
  if (method != "GET") return Text(405, "method not allowed\n");
  const size_t q = target.find('?');
  const std::string path = target.substr(0, q);
  const std::string query = q == std::string::npos ? "" : target.substr(q + 1);
  if (path == "/debug/pprof") {
    Page p = Text(301, "");
    p.location = "/debug/pprof/";
    return p;
  }
  if (path == "/debug/pprof/") {
    Page p = Text(200, IndexPage());
    p.type = "text/html; charset=utf-8";
    return p;
  }
  if (path == "/debug/pprof/heap") return Profile(TakeHeapProfile(), "heap");
  if (path == "/debug/pprof/profile") {
    long seconds = 30;
    bool given = false;
    const std::string v = QueryValue(query, "seconds", &given);
    if (given) {
      seconds = library::stringconv::ParseInt<long>(v).value;  // 0 when it is no number
      if (seconds <= 0 || seconds > 3600) {
        return Text(400, "bad seconds: " + v + "\n");
      }
    }
    return Profile(TakeCPUProfile(std::chrono::seconds(seconds), stop, false), "profile");
  }
  return Text(404, "404 page not found\n");
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    default:
      return "Internal Server Error";
  }
}

bool SendAll(int fd, const std::string& data) {
  size_t at = 0;
  while (at < data.size()) {
    const ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// One request on a connection: its head is read (bounded in size and time), the page sent, and
// the connection closed.
void Answer(int fd, std::stop_token stop) {
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::string head;
  char buf[2048];
  while (head.find("\r\n\r\n") == std::string::npos && head.find("\n\n") == std::string::npos) {
    if (head.size() > 16384) return;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  std::istringstream line(head.substr(0, head.find_first_of("\r\n")));
  std::string method, target, version;
  line >> method >> target >> version;
  const Page page = target.empty() || version.rfind("HTTP/", 0) != 0 ? Text(400, "bad request\n")
                                                                     : Route(method, target, stop);
  std::string out =
      library::format::Sprintf("HTTP/1.1 %d %s\r\n", page.status, Reason(page.status));
  out += "Content-Type: " + page.type + "\r\n";
  out += "Content-Length: " + std::to_string(page.body.size()) + "\r\n";
  if (!page.location.empty()) out += "Location: " + page.location + "\r\n";
  if (!page.attachment.empty()) {
    out += "Content-Disposition: attachment; filename=\"" + page.attachment + "\"\r\n";
  }
  out += "Connection: close\r\n\r\n";
  if (method != "HEAD") out += page.body;
  (void)SendAll(fd, out);
}

// The listener: bound to the loopback address only, since its pages need no login. It answers
// one request at a time.
ErrMsg Listen(std::stop_token stop, std::string port_text) {
  Print("profile listener on http://127.0.0.1:" + port_text + "/debug/pprof");
  Print("heap profile as a picture: curl -s http://127.0.0.1:" + port_text +
        "/debug/pprof/heap > heap.prof && google-pprof --png <program> heap.prof > heap.png");
  Print("CPU profile as a picture: curl -s http://127.0.0.1:" + port_text +
        "/debug/pprof/profile > cpu.prof && google-pprof --png <program> cpu.prof > cpu.png");
  const int port = library::stringconv::ParseInt<int>(port_text).value;  // 0 (any) when none
  const library::fd::Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int lfd = listener.get();
  if (lfd < 0) return nullptr;
  const int on = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof sa;
  int wake[2] = {-1, -1};
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(lfd, 16) != 0 ||
      ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
      ::pipe2(wake, O_CLOEXEC) != 0) {
    return nullptr;  // gives up silently
  }
  const library::fd::Fd wake_read(wake[0]), wake_write(wake[1]);
  S().listening_port = ntohs(sa.sin_port);
  {
    std::stop_callback on_stop(stop, [&wake] {
      const char b = 0;
      [[maybe_unused]] ssize_t n = ::write(wake[1], &b, 1);
    });
    while (!stop.stop_requested()) {
      pollfd fds[2] = {{lfd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      const int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (fds[1].revents & POLLIN) != 0) break;
      if ((fds[0].revents & POLLIN) == 0) continue;
      const library::fd::Fd conn(::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC));
      if (conn.valid()) Answer(conn.get(), stop);
    }
  }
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
    const RequestStore store = TheStore();
    if (!store.next) {
      Print("no profile store in this program");
      continue;
    }
    auto [req, err] = store.next(ctx, name, last);
    if (err) Print(err->Error());
    if (!req) continue;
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

void SetRequestStore(RequestStore store) {
  std::lock_guard lock(S().mu);
  StoreSlot() = std::move(store);
}

void PrepareProcess(int argc, const char* const* argv) {
  // The program run again: what it was given is what its own children get.
  if (const char* added = std::getenv(kPreloadMarker); added != nullptr) {
    const std::string lib = added;
    const char* preload = std::getenv("LD_PRELOAD");
    std::string rest = preload != nullptr ? preload : "";
    if (rest == lib) {
      rest.clear();
    } else if (rest.rfind(lib + ":", 0) == 0) {
      rest.erase(0, lib.size() + 1);
    }
    if (rest.empty()) {
      ::unsetenv("LD_PRELOAD");
    } else {
      ::setenv("LD_PRELOAD", rest.c_str(), 1);
    }
    ::unsetenv(kPreloadMarker);
    return;
  }
  if (!HeapProfilesSupported() || Heap().ok() || argc < 1) return;
  DefineFlags();
  // A bad command line is the later parse's to report.
  const auto parsed =
      collector::flags::CommandLine().Parse(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.outcome != collector::flags::FlagSet::Outcome::kOk) return;
  if (!TheFlags().profile->Get() && !TheFlags().listen->Get()) return;
  if (::access(AGENT_PROFILER_ALLOCATOR, R_OK) != 0) return;  // Initialize says so

  const char* preload = std::getenv("LD_PRELOAD");
  const bool had = preload != nullptr;
  const std::string old = had ? preload : "";
  const std::string with = old.empty() ? std::string(AGENT_PROFILER_ALLOCATOR)
                                       : std::string(AGENT_PROFILER_ALLOCATOR) + ":" + old;
  ::setenv("LD_PRELOAD", with.c_str(), 1);
  ::setenv(kPreloadMarker, AGENT_PROFILER_ALLOCATOR, 1);
  ::execv("/proc/self/exe", const_cast<char* const*>(argv));
  // Not run again: on as it is, without heap profiles.
  if (had) {
    ::setenv("LD_PRELOAD", old.c_str(), 1);
  } else {
    ::unsetenv("LD_PRELOAD");
  }
  ::unsetenv(kPreloadMarker);
}

void Initialize(const std::string& service_name) { Initialize(service_name, Options{}); }

void Initialize(const std::string& service_name, Options options) {
  DefineFlags();
  {
    std::lock_guard lock(S().mu);
    S().service_name = service_name;
    S().options = std::move(options);
  }
  library::runtime::Runtime& rt = Rt();
  // The handlers are the process's: watched once, on the runtime of the latest start.
  static std::once_flag watched;
  std::call_once(watched, [] {
    for (bool cpu : {true, false}) {
      const int sig = cpu ? platform::kSignalProfileCPU : platform::kSignalProfileMem;
      if (auto err = platform::Host()->OnSignals({sig}, [cpu](int) { OnProfileSignal(cpu); })) {
        Print(err->Error());
      }
    }
  });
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
