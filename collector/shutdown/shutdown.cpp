#include "collector/shutdown/shutdown.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "library/format/format.h"
#include "platform/platform.h"

namespace collector::shutdown {
namespace {

struct State {
  library::chans::Channel<int> signals{1};
  library::chans::Channel<std::string> completion{0};
  std::mutex mu;
  std::vector<ShutdownHandler> handlers;
  library::chans::WaitGroup counter;
  std::atomic<bool> now{false};
  std::once_flag started;
};

State& S() {
  static State* s = new State();  // lives to the end of the process
  return *s;
}

template <class... A>
void Print(std::string_view format, const A&... args) {
  std::string text = library::format::Sprintf(format, args...);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void Watch() {
  State& s = S();
  if (!s.signals.Receive()) return;
  Print("shutdown started\n");
  StartShutdown();
  Print("shutdown completed\n");
}

}  // namespace

library::chans::WaitGroup& Initialize() {
  State& s = S();
  std::call_once(s.started, [&s] {
    if (auto err = platform::Host()->NotifySignals(
            {platform::kSignalInterrupt, platform::kSignalTerminate}, s.signals)) {
      std::string text = "unable to watch the shutdown signals: " + err->Error() + "\n";
      std::fputs(text.c_str(), stderr);
    }
    std::thread(Watch).detach();
  });
  return s.counter;
}

void RegisterShutdownHandler(const std::string& name,
                             library::chans::Channel<std::string> handler_chan) {
  State& s = S();
  std::lock_guard lock(s.mu);
  s.handlers.push_back({name, std::move(handler_chan)});
}

void Completed(const std::string& name) { S().completion.Send(name); }

void StartShutdown() {
  State& s = S();
  s.now.store(true);
  std::vector<ShutdownHandler> handlers;
  {
    std::lock_guard lock(s.mu);
    handlers = s.handlers;
  }
  int64_t n = static_cast<int64_t>(handlers.size());
  s.counter.Add(n);
  Print("shutdown signal received, waiting for handlers: %d\n", n);
  for (auto& h : handlers) {
    Print("notifying %v to shutdown\n", h.Name);
    h.HandlerChan.Send("shutdown");
  }
  for (int64_t left = n; left > 0;) {
    auto name = s.completion.Receive();
    if (!name) break;
    --left;
    Print("shutdown handler %v completed - remaining:%v\n", *name, left);
    s.counter.Done();
  }
}

bool ShutdownNow() { return S().now.load(); }

void ExitProcess(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace collector::shutdown
