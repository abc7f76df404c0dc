#include <span>
#include <stop_token>

#include "collector/client/connclient/sshclient/sshclient.h"
#include "collector/client/connclientshell/connclientshell.h"
#include "collector/log/log.h"
#include "internal/messagetypes/loggingservice/loggingservice.h"
#include "internal/tolmapi/tolmapi.h"
#include "library/clock/clock.h"

namespace collector::client::connclient::sshclient {
namespace {

namespace errors = library::errors;
namespace log = collector::log;
namespace api = internal::tolmapi;
namespace engine = collector::client::connclientshell;

// The most output the I/O thread holds for the reader before the server is made to wait.
constexpr std::size_t kReaderBacklog = 64 * 1024;
constexpr std::size_t kReadChunk = 16384;

NewResult newSSHShell(const Context& ctx, const std::shared_ptr<SSHClient>& client) {
  auto shell = std::make_shared<SSHShellClient>(client);
  auto fail = [&](const Context& c, ErrMsg err) -> NewResult {
    (void)client->Close(c, true);
    return {c, err};
  };
  if (ErrMsg err = client->CreateSession(ctx, std::string(kConnTypeShell), false)) {
    return fail(ctx, err);
  }
  if (ErrMsg err = shell->Start(ctx)) return fail(ctx, err);
  client->ConnClientType.Set(std::string(kConnTypeShell));
  Context sctx = StoreConnClient(ctx, shell);

  auto greeting = engine::FlushingRead(sctx, *shell);
  if (!greeting.output.empty()) {
    if (engine::EndsWithPrompt(greeting.output, engine::CombinedPrompts())) {
      if (ErrMsg err = engine::ShellLogin(sctx, *shell, greeting.output, client->GetUsername(),
                                          client->GetPassword())) {
        log::Warnf(sctx, "err: %s\n", err);
        return fail(sctx, err);
      }
    }
    const std::string banner = library::format::Sprintf("connect banner:\n%v\n", greeting.output);
    if (api::GetDeviceConfig<DeviceConfig>(sctx)) {
      api::GetDeviceStatusDetail(sctx)->Append("connect banner", "%v", banner);
    }
    log::Debug(sctx, banner);
  }
  auto prompt = engine::GetPrompt(sctx, *shell);
  log::Debugf(sctx, "GetCommandPrompt - prompt:\n%v\n", prompt.prompt);
  if (prompt.err) return fail(sctx, prompt.err);
  return {sctx, nullptr};
}

}  // namespace

NewResult NewSSHShell(const Context& ctx, const std::shared_ptr<SSHClient>& client) {
  NewResult r;
  for (int attempt = 0; attempt < 2; ++attempt) {
    r = newSSHShell(ctx, client);
    if (!r.err) return r;
    if (!errors::Is(r.err, engine::ErrLoginConnection())) {
      log::Warnf(r.ctx, "NewSSHShell error:%v", r.err);
      return r;
    }
    // The login found the connection closed after the password: once more, on a new one.
    const auto wait = GetTiming().shell_retry;
    if (wait > std::chrono::nanoseconds::zero()) client->Runtime().Clock().SleepFor(wait);
    log::Warnf(r.ctx, "NewSSHShell retry - attempt:%v err:%v", attempt, r.err);
  }
  return r;
}

SSHShellClient::SSHShellClient(std::shared_ptr<SSHClient> client)
    : client_(std::move(client)), chan_(kReadChanCapacity, &client_->Runtime().Clock()) {}

SSHShellClient::~SSHShellClient() {
  reader_.RequestStop();
  reader_.Join();
}

ErrMsg SSHShellClient::Start(const Context& ctx) {
  auto conn = client_->CurrentConnection();
  auto session = client_->CurrentSession();
  if (!conn || !session) return errors::UIError("client closed");
  {
    std::lock_guard lock(session->state->mu);
    session->state->limit = kReaderBacklog;
  }
  if (ErrMsg err = conn->Shell(*session)) return err;
  {
    std::lock_guard lock(mu_);
    conn_ = conn;
    session_ = session;
  }
  // The reader keeps the request's values but not its connection cell: the cell holds this
  // client, and a last release on the reader's own thread would make the client join itself.
  reader_ = client_->Runtime().Start(
      "ssh shell reader", [this, ctx = ctx.Without(api::kConnClient), conn,
                           s = *session](std::stop_token st) { Reader(st, ctx, conn, s); });
  return nullptr;
}

void SSHShellClient::Reader(std::stop_token stop, Context ctx, std::shared_ptr<Connection> conn,
                            Session session) {
  auto& state = *session.state;
  // The reader's own end: the session's limit and a grace period after the start.
  auto expired = std::make_shared<std::atomic<bool>>(false);
  auto wake = [&state] {
    { std::lock_guard lock(state.mu); }
    state.cv.notify_all();
  };
  auto deadline = client_->Runtime().Clock().AfterFunc(client_->Timeout + GetTiming().reader_grace,
                                                       [expired, st = session.state] {
                                                         expired->store(true);
                                                         { std::lock_guard lock(st->mu); }
                                                         st->cv.notify_all();
                                                       });
  std::stop_callback on_stop(stop, wake);
  bool ended = false;  // the connection ended: the queue is closed
  while (!stop.stop_requested()) {
    if (client_->IsClosed()) {
      ended = true;
      break;
    }
    std::string bytes, err_bytes;
    bool closed = false, lost = false, backlog = false;
    {
      std::unique_lock lock(state.mu);
      state.cv.wait(lock, [&] {
        return !state.out.empty() || !state.err.empty() || state.closed || expired->load() ||
               stop.stop_requested();
      });
      backlog = state.out.size() + state.err.size() >= state.limit;
      const std::size_t n = std::min(state.out.size(), kReadChunk);
      bytes.assign(state.out, 0, n);
      state.out.erase(0, n);
      err_bytes.swap(state.err);
      closed = state.closed && state.out.empty();
      lost = state.lost;
    }
    if (backlog) conn->Wake();
    const bool open = !client_->IsClosed();
    if (open && !err_bytes.empty()) log::Debugf(ctx, "STDERR (discarded): '%v'", err_bytes);
    if (open) {
      (void)chan_.SendAll(
          std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
          stop);  // only the stop fails it (this task closes the queue), and ends the loop
    }
    if (closed) {
      if (!client_->IsClosed()) {
        log::Debugf(ctx, "Reader err: %+v\n", (lost ? errors::ErrEOF() : ErrClosed())->Error());
        conn->RequestClose(ctx);
      }
      ended = true;
      break;
    }
    if (expired->load()) {
      log::Debug(ctx, "sshshell reader timeout\n");
      break;
    }
  }
  deadline.Stop();
  if (ended) chan_.Close();
}

ErrMsg SSHShellClient::Write(const std::string& bytes) {
  std::shared_ptr<Connection> conn;
  std::optional<Session> session;
  {
    std::lock_guard lock(mu_);
    conn = conn_;
    session = session_;
  }
  if (!conn || !session || client_->IsClosed()) {
    return errors::Wrap(ErrClosed(), "write");
  }
  return conn->Write(*session, bytes);
}

ErrMsg SSHShellClient::Send(const Context&, const std::string& text) {
  if (text.empty()) return nullptr;
  return Write(text);
}

ExpectResult SSHShellClient::Sendln(const Context& ctx, const std::string& text,
                                    std::chrono::nanoseconds timeout, bool match_start,
                                    const std::vector<std::string>& delimiters) {
  if (text == "\n") {
    (void)Write("\r");
  } else if (text == "\x03") {
    (void)Write(text);
  } else if (!text.empty()) {
    if (ErrMsg err = Write(text + "\r")) {
      if (errors::Is(err, ErrTimeout())) return {"", true, nullptr};
      return {"", false, err};
    }
  }
  if (timeout == std::chrono::nanoseconds::zero()) return {};
  return Expect(ctx, timeout, match_start, delimiters);
}

ExpectResult SSHShellClient::Expect(const Context& ctx, std::chrono::nanoseconds timeout,
                                    bool match_start, const std::vector<std::string>& delimiters) {
  return engine::Expect(ctx, *this, timeout, match_start, delimiters);
}

PromptResult SSHShellClient::GetPrompt(const Context& ctx) { return engine::GetPrompt(ctx, *this); }

ExecuteCommandResult SSHShellClient::ExecuteCommand(const Context& ctx,
                                                    const std::string& command_line,
                                                    const ExecuteCommandOptions& options) {
  return engine::ExecuteCommand(ctx, *this, command_line, options);
}

ExecuteCommandResult SSHShellClient::ExecuteCommandPieces(const Context& ctx,
                                                          const std::string& command_line,
                                                          const ExecuteCommandOptions& options,
                                                          ContentSink& sink) {
  return engine::ExecuteCommandPieces(ctx, *this, command_line, options, sink);
}

std::string SSHShellClient::GetCurrentPrompt() const {
  std::lock_guard lock(mu_);
  return prompt_;
}
void SSHShellClient::SetCurrentPrompt(const std::string& prompt) {
  std::lock_guard lock(mu_);
  prompt_ = prompt;
}

std::string SSHShellClient::GetVar(const std::string& name) const {
  return name == "tid" ? client_->GetTid() : std::string();
}
void SSHShellClient::SetVar(const std::string& name, const std::string& value) {
  if (name == "tid") client_->SetTid(value);
}

}  // namespace collector::client::connclient::sshclient
