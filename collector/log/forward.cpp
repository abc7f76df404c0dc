#include "collector/log/forward.h"

#include <mutex>
#include <stop_token>

#include "collector/client/tolmclient/status/status.h"
#include "collector/log/log.h"
#include "internal/tolmapi/tolmapi.h"
#include "library/chans/select.h"
#include "library/format/format.h"
#include "library/ratelimit/sometimes.h"

namespace collector::log {
namespace {

using library::clock::Duration;
using library::clock::SteadyTime;
using namespace std::chrono_literals;
namespace status = collector::client::tolmclient::status;

struct Hooks {
  std::mutex mu;
  SubmitLogsHook logs;
  SubmitConnectionLogsHook conns;
};

Hooks& AllHooks() {
  static Hooks* h = new Hooks();  // lives to the end of the process
  return *h;
}

SubmitLogsHook LogsHook() {
  std::lock_guard lock(AllHooks().mu);
  return AllHooks().logs;
}

SubmitConnectionLogsHook ConnsHook() {
  std::lock_guard lock(AllHooks().mu);
  return AllHooks().conns;
}

// Keeps the newest `keep` entries.
template <class T>
void KeepNewest(std::vector<T>& buf, size_t keep) {
  buf.erase(buf.begin(), buf.end() - static_cast<std::ptrdiff_t>(keep));
}

class Forwarders {
 public:
  Forwarders(const Context& ctx, ForwarderOptions options)
      : clock_(options.clock != nullptr ? *options.clock : library::clock::Real()),
        out_(options.out ? options.out : FdWriter(1)),
        logs_(LogChan()),
        conns_(ConnectionLogChan()),
        conn_limiter_(5min, &clock_) {
    library::runtime::Runtime& rt =
        options.runtime != nullptr ? *options.runtime : library::runtime::Default();
    log_task_ =
        rt.Start("logServiceForwarder", [this, ctx](std::stop_token st) { LogForwarder(ctx, st); });
    conn_task_ = rt.Start("connectionlogServiceForwarder",
                          [this, ctx](std::stop_token st) { ConnectionLogForwarder(ctx, st); });
  }
  ~Forwarders() {
    log_task_.RequestStop();
    conn_task_.RequestStop();
    log_task_.Join();
    conn_task_.Join();
  }

 private:
  void Print(const std::string& text) { out_->Write(text); }

  // logServiceForwarder
  void LogForwarder(const Context&, std::stop_token st) {
    std::vector<LogEntry> buffer;
    bool submitted = false;  // the last submission starts as the zero time
    SteadyTime last{};
    while (!st.stop_requested()) {
      if (!status::Connected()) {
        clock_.SleepFor(10s, st);
        continue;
      }
      SubmitLogsHook hook = LogsHook();
      if (!hook) {
        clock_.SleepFor(1s, st);
        continue;
      }
      const Duration delay = GetDebug() ? 3s : 10s;
      library::chans::Select()
          .Recv(logs_,
                [&](std::optional<LogEntry> e) {
                  if (e) buffer.push_back(std::move(*e));
                })
          .After(clock_, delay)
          .OnStop(st)
          .Wait();
      if (st.stop_requested()) break;
      if (submitted && clock_.Steady() - last < delay) continue;
      if (auto err = hook(buffer)) {
        Print(library::format::Sprintf("Error submitting to logBuffer logging-service: %v\n", err));
      } else {
        buffer.clear();
      }
      if (buffer.size() >= maxLogBufferEntries) {
        Print(library::format::Sprintf("logBuffer size exceeded - dropping entries:%v",
                                       buffer.size() - compactionLogBufferEntries));
        KeepNewest(buffer, compactionLogBufferEntries);
      }
      last = clock_.Steady();
      submitted = true;
    }
    // At shutdown, one last try with what was gathered.
    if (SubmitLogsHook hook = LogsHook(); hook && status::Connected() && !buffer.empty()) {
      (void)hook(buffer);
    }
  }

  // connectionlogServiceForwarder
  void ConnectionLogForwarder(const Context& parent, std::stop_token st) {
    const Context ctx = internal::tolmapi::WithTraceID(parent, "connectionlogServiceForwarder");
    std::vector<ConnectionLogEntry> buffer;
    while (!st.stop_requested()) {
      const SteadyTime start = clock_.Steady();
      while (!st.stop_requested()) {
        if (!status::Connected()) {
          clock_.SleepFor(10s, st);
        } else if (!ConnsHook()) {
          clock_.SleepFor(1s, st);
        } else {
          library::chans::Select()
              .Recv(conns_,
                    [&](std::optional<ConnectionLogEntry> e) {
                      if (e) buffer.push_back(std::move(*e));
                    })
              .After(clock_, 30s)
              .OnStop(st)
              .Wait();
        }
        if (!buffer.empty() && clock_.Steady() - start >= 10s) break;
      }
      if (st.stop_requested()) break;
      SubmitConnectionLogsHook hook = ConnsHook();
      if (hook && !buffer.empty()) {
        if (auto err = hook(buffer)) {
          conn_limiter_.Do([&] {
            Errorf(ctx, "Error submitting to connectionlogBuffer logging-service: %v\n", err);
          });
        } else {
          buffer.clear();
        }
      }
      if (buffer.size() >= maxConnectionLogBufferEntries) {
        Errorf(ctx, "connectionlogBuffer size exceeded - dropping entries:%v",
               buffer.size() - compactionConnectionLogBufferEntries);
        KeepNewest(buffer, compactionConnectionLogBufferEntries);
      }
    }
    if (SubmitConnectionLogsHook hook = ConnsHook();
        hook && status::Connected() && !buffer.empty()) {
      (void)hook(buffer);
    }
  }

  library::clock::Clock& clock_;
  std::shared_ptr<Writer> out_;
  library::chans::Channel<LogEntry> logs_;
  library::chans::Channel<ConnectionLogEntry> conns_;
  library::ratelimit::Sometimes conn_limiter_;  // ErrLimiter of the connection-log forwarder
  library::runtime::Task log_task_;
  library::runtime::Task conn_task_;
};

std::mutex running_mu;
std::unique_ptr<Forwarders>& Running() {
  static auto* r = new std::unique_ptr<Forwarders>();  // lives to the end of the process
  return *r;
}

}  // namespace

void SetSubmitLogsFunction(SubmitLogsHook hook) {
  std::lock_guard lock(AllHooks().mu);
  AllHooks().logs = std::move(hook);
}

void SetSubmitConnectionLogsFunction(SubmitConnectionLogsHook hook) {
  std::lock_guard lock(AllHooks().mu);
  AllHooks().conns = std::move(hook);
}

void StartForwarders(const Context& ctx, ForwarderOptions options) {
  std::lock_guard lock(running_mu);
  Running().reset();
  Running() = std::make_unique<Forwarders>(ctx, std::move(options));
}

void StopForwarders() {
  std::unique_ptr<Forwarders> f;
  {
    std::lock_guard lock(running_mu);
    f = std::move(Running());
  }
  f.reset();  // joins, outside the lock
}

bool ForwardersRunning() {
  std::lock_guard lock(running_mu);
  return Running() != nullptr;
}

}  // namespace collector::log
