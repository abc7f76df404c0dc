#include "collector/shutdown/shutdown.h"

#include <cstdio>
#include <cstdlib>

#include "library/format/format.h"

namespace collector::shutdown {
namespace {

template <class... A>
void Print(std::string_view format, const A&... args) {
  std::string text = library::format::Sprintf(format, args...);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

Coordinator::Coordinator(std::shared_ptr<platform::HostIF> host) : host_(std::move(host)) {}

Coordinator::~Coordinator() { JoinWatcher(); }

library::chans::WaitGroup& Coordinator::Initialize() {
  std::call_once(started_, [this] {
    auto host = host_ ? host_ : platform::Host();
    if (auto err = host->OnSignals({platform::kSignalInterrupt, platform::kSignalTerminate},
                                   [this](int) { OnSignal(); })) {
      std::string text = "unable to watch the shutdown signals: " + err->Error() + "\n";
      std::fputs(text.c_str(), stderr);
    }
  });
  return counter_;
}

// Runs on the host's signal relay, which must not wait for the handlers (they stop and join the
// runtime the relay belongs to): the sequence gets a thread of its own, made only now, so that
// no thread waits for a signal that may never come. Only the first signal is acted on.
void Coordinator::OnSignal() {
  if (signalled_.exchange(true)) return;
  std::lock_guard lock(watcher_mu_);
  watcher_ = std::jthread([this] {
    Print("shutdown started\n");
    StartShutdown();
    Print("shutdown completed\n");
  });
}

void Coordinator::JoinWatcher() {
  std::jthread watcher;
  {
    std::lock_guard lock(watcher_mu_);
    watcher = std::move(watcher_);
  }
  if (watcher.joinable()) watcher.join();
}

void Coordinator::RegisterShutdownHandler(const std::string& name,
                                          library::chans::Channel<std::string> handler_chan) {
  std::lock_guard lock(mu_);
  handlers_.push_back({name, std::move(handler_chan)});
}

void Coordinator::Completed(const std::string& name) { (void)completion_.Send(name); }

void Coordinator::StartShutdown() {
  now_.store(true);
  std::vector<ShutdownHandler> handlers;
  {
    std::lock_guard lock(mu_);
    handlers = handlers_;
  }
  int64_t n = static_cast<int64_t>(handlers.size());
  counter_.Add(n);
  Print("shutdown signal received, waiting for handlers: %d\n", n);
  for (auto& h : handlers) {
    Print("notifying %v to shutdown\n", h.Name);
    (void)h.HandlerChan.Send("shutdown");
  }
  for (int64_t left = n; left > 0;) {
    auto name = completion_.Receive();
    if (!name) break;
    --left;
    Print("shutdown handler %v completed - remaining:%v\n", *name, left);
    counter_.Done();
  }
}

void Coordinator::Wait() {
  counter_.Wait();
  // The sequence started by a signal ends right after the last report.
  JoinWatcher();
}

Coordinator& Default() {
  static Coordinator* c = new Coordinator();  // the process's: lives to its end
  return *c;
}

library::chans::WaitGroup& Initialize() { return Default().Initialize(); }
void RegisterShutdownHandler(const std::string& name,
                             library::chans::Channel<std::string> handler_chan) {
  Default().RegisterShutdownHandler(name, std::move(handler_chan));
}
void Completed(const std::string& name) { Default().Completed(name); }
void StartShutdown() { Default().StartShutdown(); }
bool ShutdownNow() { return Default().ShutdownNow(); }
void Wait() { Default().Wait(); }

void ExitProcess(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace collector::shutdown
