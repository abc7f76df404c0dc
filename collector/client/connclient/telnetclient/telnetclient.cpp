#include "collector/client/connclient/telnetclient/telnetclient.h"

#include <array>
#include <atomic>
#include <filesystem>
#include <span>

#include "collector/client/connclient/failures.h"
#include "collector/client/connclient/semaphore.h"
#include "collector/client/connclientshell/connclientshell.h"
#include "collector/log/log.h"
#include "internal/tolmapi/tolmapi.h"
#include "library/clock/clock.h"
#include "library/errors/mark.h"
#include "library/format/format.h"
#include "library/runtime/runtime.h"
#include "library/stringconv/stringconv.h"

namespace collector::client::connclient::telnetclient {
namespace {

namespace errors = library::errors;
namespace log = collector::log;
namespace api = internal::tolmapi;
namespace engine = collector::client::connclientshell;
namespace clock = library::clock;
using library::chans::Status;
using library::format::Sprintf;

api::Cell<Timing>& TimingCell() {
  static api::Cell<Timing> cell;
  return cell;
}

std::atomic<int64_t> total_connection_count{0};

// Threads of this process, for the log line of a new connection.
int64_t TaskCount() {
  std::error_code ec;
  int64_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

}  // namespace

Timing GetTiming() { return TimingCell().Get(); }
void SetTiming(const Timing& timing) { TimingCell().Set(timing); }
void ResetTiming() { SetTiming(Timing{}); }

int64_t TotalConnectionCount() { return total_connection_count.load(); }

// ---- the client ----

TelnetClient::TelnetClient(std::shared_ptr<DeviceConfig> device, int64_t port, std::string username,
                           EncryptedString password, EncryptedString privileged,
                           std::chrono::nanoseconds timeout, library::runtime::Runtime& rt)
    : rt_(rt) {
  Host = device ? device->Addr : std::string();
  Port = port;
  Device = std::move(device);
  Timeout = timeout;
  ConnClientType.Set(std::string(kConnTypeShell));
  Username = std::move(username);
  Password = std::move(password);
  Privileged = std::move(privileged);
}

TelnetClient::~TelnetClient() {
  on_stop_.reset();
  // The last reference is gone (never on the client's own tasks: they hold none): a client that
  // was not closed gives its connection and its slot back now.
  std::lock_guard lock(tasks_mu_);
  if (closer_task_.Joinable()) {
    if (!IsClosed()) (void)closer_.TrySend(CloseRequest{});
    closer_task_.Join();
  }
  stop_.request_stop();
  reader_task_.Join();
}

void TelnetClient::StartCloser(const Context& ctx, bool automation) {
  task_ctx_ = ctx.Without(api::kConnClient);
  automation_ = automation;
  std::lock_guard lock(tasks_mu_);
  closer_task_ = rt_.Start("telnet closer", [this](std::stop_token) { CloserTask(); });
  closer_started_.store(true);
  on_stop_.emplace(rt_.StopToken(), [this] { (void)closer_.TrySend(CloseRequest{}); });
}

void TelnetClient::StartReader(std::shared_ptr<telnet::Conn> conn) {
  {
    std::lock_guard lock(mu_);
    conn_ = std::move(conn);
  }
  std::lock_guard lock(tasks_mu_);
  reader_task_ = rt_.Start("telnet reader", [this](std::stop_token) { ReaderTask(); });
}

std::shared_ptr<telnet::Conn> TelnetClient::ConnectionClient() const {
  std::lock_guard lock(mu_);
  return conn_;
}

void TelnetClient::CloserTask() {
  // One request is read; later ones find the client closed.
  if (!closer_.Receive()) return;
  if (IsClosed()) return;
  CloseNow();
}

void TelnetClient::CloseNow() {
  (void)quit_chan_.TrySend(true);
  if (!MarkClosed()) return;
  if (auto conn = ConnectionClient()) (void)conn->Close();
  stop_.request_stop();
  read_chan_.Close();
  TelnetDeviceConnSemaphore().ReleaseDeviceSemaphore(task_ctx_, DeviceSemaphore, automation_);
  const int64_t total = total_connection_count.fetch_sub(1) - 1;
  log::Debugf(task_ctx_, "client.Close - totalConnectionCount:%v clientConnections:%v", total,
              DeviceSemaphore ? DeviceSemaphore->Current.load() : int64_t{-1});
}

void TelnetClient::ReaderTask() {
  // The byte queue is closed by the close itself, after the client is marked closed, so that a
  // reader of the queue that sees its end finds the client closed.
  const Timing timing = GetTiming();
  const auto limit = Timeout + timing.reader_grace;
  clock::Clock& clk = rt_.Clock();
  const auto deadline = clk.Steady() + limit;
  const std::shared_ptr<telnet::Conn> conn = ConnectionClient();
  const std::stop_token stop = stop_.get_token();
  std::array<std::uint8_t, telnet::kBufSize> buf;
  for (;;) {
    if (IsClosed()) return;
    if (quit_chan_.TryReceive()) {
      log::Debugf(task_ctx_, "telnet reader received quit\n");
      return;
    }
    auto [n, err] = conn->Read(buf);
    if (!IsClosed()) {
      // Every data byte, 240 to 255 included: they belong to UTF-8 text, and telnet's own
      // commands have been taken out already.
      if (read_chan_.SendAll(std::span(buf.data(), n), stop).status != Status::kOk) {
        return;  // closed meanwhile
      }
    }
    if (err) {
      if (!IsClosed()) log::Debugf(task_ctx_, "Reader err: %+v\n", err);
      if (errors::Is(err, errors::ErrEOF()) || errors::Is(err, telnet::ErrNetClosed())) {
        (void)Close(task_ctx_, false);
        return;
      }
    }
    if (clk.Steady() >= deadline) {
      // The connection and its slot stay until the client is closed.
      log::Debugf(task_ctx_, "telnet reader timeout - duration:%v", limit);
      return;
    }
  }
}

void TelnetClient::JoinTasks() {
  std::lock_guard lock(tasks_mu_);
  closer_task_.Join();  // neither joins the calling task itself
  reader_task_.Join();
}

ErrMsg TelnetClient::Close(const Context& ctx, bool wait_for_close) {
  const bool asked = !IsClosed();
  if (asked) {
    log::Debugf(ctx, "connection closing - client:%p tolmapi.GetConnClient:%p",
                static_cast<const void*>(this),
                static_cast<const void*>(api::GetConnClient(ctx).get()));
    if (closer_started_.load()) {
      // A full queue already holds a request that the closer will read.
      (void)closer_.TrySend(CloseRequest{});
    } else {
      // No slot was taken and nothing was dialled: there is nothing to give back.
      (void)MarkClosed();
    }
  }
  if (wait_for_close) {
    const Timing timing = GetTiming();
    for (int i = 0; i < timing.close_polls && !IsClosed(); ++i) {
      rt_.Clock().SleepFor(timing.close_poll);
    }
    if (!IsClosed()) return errors::Errorf("Unable to close connection - addr:%v", GetHostPort());
    // Also when another task closed it: once the tasks have ended, the slot is back.
    JoinTasks();
  }
  if (asked) {
    log::Debugf(ctx, "connection closed - client:%p tolmapi.GetConnClient:%p",
                static_cast<const void*>(this),
                static_cast<const void*>(api::GetConnClient(ctx).get()));
  }
  return nullptr;
}

ExecuteCommandResult TelnetClient::ExecuteCommand(const Context& ctx,
                                                  const std::string& command_line,
                                                  const ExecuteCommandOptions& options) {
  return engine::ExecuteCommand(ctx, *this, command_line, options);
}

ExecuteCommandResult TelnetClient::ExecuteCommandPieces(const Context& ctx,
                                                        const std::string& command_line,
                                                        const ExecuteCommandOptions& options,
                                                        ContentSink& sink) {
  return engine::ExecuteCommandPieces(ctx, *this, command_line, options, sink);
}

ExpectResult TelnetClient::Expect(const Context& ctx, std::chrono::nanoseconds timeout,
                                  bool match_start, const std::vector<std::string>& delimiters) {
  return engine::Expect(ctx, *this, timeout, match_start, delimiters);
}

PromptResult TelnetClient::GetPrompt(const Context& ctx) { return engine::GetPrompt(ctx, *this); }

std::string TelnetClient::GetCurrentPrompt() const {
  std::lock_guard lock(mu_);
  return current_prompt_;
}
void TelnetClient::SetCurrentPrompt(const std::string& prompt) {
  std::lock_guard lock(mu_);
  current_prompt_ = prompt;
}

std::string TelnetClient::GetVar(const std::string& name) const {
  std::lock_guard lock(mu_);
  return name == "tid" ? tid_ : std::string();
}
void TelnetClient::SetVar(const std::string& name, const std::string& value) {
  std::lock_guard lock(mu_);
  if (name == "tid") tid_ = value;
}

ErrMsg TelnetClient::Send(const Context& /*ctx*/, const std::string& text) {
  if (text.empty()) return nullptr;
  auto conn = ConnectionClient();
  if (!conn) return errors::Error("telnet client is not connected");
  return conn->Write(text).err;
}

ExpectResult TelnetClient::Sendln(const Context& ctx, const std::string& text,
                                  std::chrono::nanoseconds timeout, bool match_start,
                                  const std::vector<std::string>& delimiters) {
  if (!text.empty()) {
    auto conn = ConnectionClient();
    if (!conn) return {"", false, errors::Error("telnet client is not connected")};
    conn->SetWriteDeadline(std::chrono::steady_clock::now() +
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               GetTiming().write_deadline));
    if (text == "\n" || text == "\x03") {
      // The line end (carriage return and line feed on the wire) or the interrupt alone; a
      // failure shows in what the device answers, or does not.
      (void)conn->Write(text);
    } else if (auto r = conn->Write(text + "\n"); r.err) {
      if (errors::Is(r.err, telnet::ErrTimeout())) return {"", true, nullptr};
      return {"", false, r.err};
    }
  }
  if (timeout == std::chrono::nanoseconds::zero()) return {};
  return Expect(ctx, timeout, match_start, delimiters);
}

// ---- connecting ----

namespace detail {

telnet::ConnResult DialWithRetry(const Context& ctx, const std::string& address,
                                 std::chrono::nanoseconds connect_timeout, clock::Clock& clk) {
  auto r = telnet::DialTimeout("tcp", address, connect_timeout, ctx.StopToken());
  if (!r.err || ctx.Done()) return r;
  log::Warnf(ctx, "failed to dial connection to %s - err:%v\n", address, r.err);
  if (!clk.SleepFor(GetTiming().dial_retry_wait, ctx.StopToken())) return r;
  r = telnet::DialTimeout("tcp", address, connect_timeout, ctx.StopToken());
  if (r.err) {
    r.err = errors::Mark(errors::Wrapf(r.err, "failed to retry dial connection to %s\n", address),
                         connclient::ErrDialFailed());
  }
  return r;
}

}  // namespace detail

// One attempt of NewTelnetClient.
struct Connecting {
  const Context& ctx;
  const std::shared_ptr<DeviceConfig>& device;
  int64_t port;
  const std::string& username;
  const EncryptedString& password;
  const EncryptedString& privileged;
  std::chrono::nanoseconds timeout, connect_timeout;
  library::runtime::Runtime& rt;  // the client's, whose clock its waits run on

  // Closes the client without waiting and empties the connection cell.
  static NewResult Fail(const Context& ctx, TelnetClient& client, ErrMsg err) {
    (void)client.Close(ctx, false);
    return {api::UpdateConnClient(ctx, nullptr), std::move(err)};
  }

  NewResult Attempt() const {
    if (auto existing = api::GetConnClient(ctx); existing && !existing->IsClosed()) {
      log::Debugf(ctx,
                  "NewTelnetClient - existing connection not closed. Reusing existing "
                  "ConnClient");
      return {ctx, nullptr};
    }
    auto client =
        std::make_shared<TelnetClient>(device, port, username, password, privileged, timeout, rt);
    // The dial ends at the request's stop and at the client's close (the program's stop closes
    // the client): an address that drops packets holds neither the job nor the shutdown.

    const int64_t limit = device->GetMaxConnections();
    const bool automation = IsAutomation(ctx);
    log::Debugf(ctx, "acquiring device semaphore: max-connections: %v, connectTimeout: %v\n", limit,
                connect_timeout);
    auto [sem, sem_err] = TelnetDeviceConnSemaphore().AcquireDeviceSemaphore(
        ctx, device->Addr, limit, connect_timeout, automation);
    if (sem_err) {
      log::Warnf(ctx, "error getting device semaphore acquisition - err:%+v\n", sem_err);
      return Fail(ctx, *client, sem_err);
    }
    client->DeviceSemaphore = sem;
    client->Closed.store(false);
    const int64_t total = total_connection_count.fetch_add(1) + 1;
    log::Debugf(ctx, "telnet connections:%v tasks:%v device connections:%v", total, TaskCount(),
                sem ? sem->Current.load() : int64_t{-1});
    client->StartCloser(ctx, automation);

    log::Debugf(ctx, "connecting to: %s:%d container:%v user:%v\n", device->Addr, port,
                device->ContainerID, username);
    auto [conn, dial_err] =
        detail::DialWithRetry(api::WithStop(ctx, client->stop_.get_token()),
                              Sprintf("%s:%d", device->Addr, port), connect_timeout, rt.Clock());
    if (dial_err) return Fail(ctx, *client, dial_err);
    conn->SetUnixWriteMode(true);
    const Context cctx = StoreConnClient(ctx, client);
    client->StartReader(std::move(conn));

    const auto& prompts = engine::CombinedPrompts();
    log::Debugf(cctx, "waiting for combined prompts: %v", prompts);
    auto first = client->Sendln(cctx, "", GetTiming().first_prompt_wait, false, prompts);
    const std::string received(library::stringconv::TrimSpace(first.output));
    log::Debugf(cctx, "timedout:%+v\n%v\n", first.timedout, first.output);
    if (first.err) log::Warnf(cctx, "err: %s\n", first.err);
    if (client->IsClosed()) {
      return Fail(
          cctx, *client,
          errors::Mark(
              errors::Errorf("no login prompt, timedout:%v, connection closed\n\trecieved:\n%v",
                             first.timedout, received),
              connclient::ErrNoLoginPrompt()));
    }

    if (auto err = engine::ShellLogin(cctx, *client, first.output, username, password)) {
      log::Warnf(cctx, "err: %s\n", err);
      return Fail(cctx, *client, err);
    }

    auto found = client->GetPrompt(cctx);
    log::Debugf(cctx, "GetCommandPrompt - prompt:\n%v\n", found.prompt);
    if (errors::Is(found.err, engine::ErrNoPrompt())) {
      return Fail(cctx, *client,
                  errors::Errorf("%v\n\treceived:\n%v", found.err->Error(), received));
    }
    if (found.err) return Fail(cctx, *client, found.err);
    log::Debugf(cctx, "connection established\n");
    return {cctx, nullptr};
  }
};

NewResult NewTelnetClient(const Context& ctx, std::shared_ptr<DeviceConfig> device, int64_t port,
                          const std::string& username, const EncryptedString& password,
                          const EncryptedString& privileged, std::chrono::nanoseconds timeout,
                          std::chrono::nanoseconds connect_timeout, library::runtime::Runtime& rt) {
  if (!device) return {ctx, errors::Error("no device to connect to")};
  const Connecting connecting{ctx,     device,          port, username, password, privileged,
                              timeout, connect_timeout, rt};
  NewResult out;
  for (int attempt = 0; attempt < 2; ++attempt) {
    out = connecting.Attempt();
    if (!out.err) return out;
    if (!errors::Is(out.err, engine::ErrLoginConnection())) {
      log::Warnf(ctx, "NewTelnetClient connection error:%v - retry attempt:%v", out.err, attempt);
      return out;
    }
    // The device hung up during the login: once more, after a pause.
    connecting.rt.Clock().SleepFor(GetTiming().attempt_wait, ctx.StopToken());
  }
  return out;
}

}  // namespace collector::client::connclient::telnetclient
