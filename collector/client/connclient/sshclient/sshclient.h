// The SSH clients of a device: SSHClient runs each command line in exec mode on a session of
// its own with a pseudo-terminal ("command": the connection is closed after every command and
// opened again for the next; "commandmulti": it stays open), and SSHShellClient is an
// interactive shell on the same connection for the shell engine ("shell").
//
//   auto [ctx2, err] = NewSSHClient(ctx, config, device, 22, user, password, privileged,
//                                   std::chrono::seconds(1800), std::chrono::seconds(120), rt);
//   auto client = internal::tolmapi::GetConnClient(ctx2);   // SSHClient or SSHShellClient
//   auto r = client->ExecuteCommand(ctx2, "uname -a", {});
//   (void)client->Close(ctx2, true);
//
// Every open connection holds one slot of its host's limit (SSHDeviceConnSemaphore) from
// before it dials until it has been closed. The connection is driven by its own I/O thread
// (connection.h); closing is a request to that thread, which closes the sessions and the
// connection, gives the slot back and ends, so a watchdog, a shell reader or a job can each
// ask for it. A request made for one open period never closes a later one.
//
// A command that asks for the privileged password (sudo's prompt) gets it written to its
// input only once the prompt has appeared, when the terminal no longer echoes; the password is
// masked in the outputs and in every log line.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "collector/client/connclient/connclient.h"
#include "collector/client/connclient/pieces.h"
#include "collector/client/connclient/sshclient/connection.h"
#include "collector/client/connclient/sshclient/sshconfig.h"

namespace collector::client::connclient::sshclient {

using library::encryption::EncryptedString;

// The waits of the clients, on the clock of the client's runtime.
struct Timing {
  std::chrono::nanoseconds dial_retry = std::chrono::seconds(3);     // before the second dial
  std::chrono::nanoseconds session_retry = std::chrono::seconds(3);  // around session retries
  std::chrono::nanoseconds close_wait = std::chrono::seconds(10);    // Close with wait
  std::chrono::nanoseconds shell_retry = std::chrono::seconds(3);    // a shell login retried
  std::chrono::nanoseconds reader_grace = std::chrono::seconds(60);  // past the session limit
};
Timing GetTiming();
void SetTiming(const Timing& timing);
void ResetTiming();

// Marks a command that the server refused to start; its text is "SendRequestError". Device
// validation looks for the text to fall back to the shell.
const library::errors::PlainErr& SendRequestError();

// SSH connections of the process that hold a slot.
int64_t TotalConnectionCount();

// How a command run ended, beside its error.
enum class RunOutcome {
  kExited,       // with an exit status (0 or another), or by a signal (128 + its number)
  kExitMissing,  // without exit status or signal
  kEOF,          // the connection ended, or the session was closed, under it
  kSendRequest,  // the server refused to start it
  kOther,        // any other failure (no session, ...)
};

struct RunResult {
  bool timedout = false;
  ErrMsg err;
  RunOutcome outcome = RunOutcome::kOther;
  int exit_status = 0;
  std::string stdout_buf;
  std::string stderr_buf;
  std::string cut;  // the notes that say a stream was cut at the bound; empty: kept whole
};

// Where a command's standard output goes as it is read (within the bound on one output).
using OutputTaker = std::function<void(std::string_view)>;

class SSHClient final : public ConnClientBase<ConnClient>, public PieceReader {
 public:
  static constexpr std::string_view kTypeName = "sshclient.SSHClient";

  // rt: where its connections' I/O threads and its shell's reader run; its stop closes them.
  explicit SSHClient(library::runtime::Runtime& rt);
  ~SSHClient() override;

  library::runtime::Runtime& Runtime() const { return rt_; }

  std::shared_ptr<const SSHConfig> Config;  // kept for reconnecting
  std::chrono::nanoseconds ConnectTimeout{0};

  // Takes a slot, dials (once more after 3 s) and, unless skipped, checks the device's
  // container. A failure after the slot was taken asks for the close, which gives it back.
  [[nodiscard]] ErrMsg Connect(const Context& ctx, bool skip_container_check);
  [[nodiscard]] ErrMsg CreateConnection(const Context& ctx);
  // A session with a pseudo-terminal, with up to three retries; a closed client is
  // reconnected first.
  [[nodiscard]] ErrMsg CreateSession(const Context& ctx, const std::string& conn_type,
                                     bool test_command_multi);
  [[nodiscard]] ErrMsg InitSession(const Context& ctx, const std::string& conn_type);
  // Runs the command line on a new session, bounded by the options' time limit.
  // With take, standard output goes to it as it is read, and stdout_buf stays empty.
  RunResult RunCommand(const Context& ctx, const std::string& command_line,
                       const ExecuteCommandOptions& options, const OutputTaker& take = {});
  ExecuteCommandResult ExecuteCommand(const Context& ctx, const std::string& command_line,
                                      const ExecuteCommandOptions& options) override;
  // The same with the content handed to sink as the output is read.
  ExecuteCommandResult ExecuteCommandPieces(const Context& ctx, const std::string& command_line,
                                            const ExecuteCommandOptions& options,
                                            ContentSink& sink) override;
  ErrMsg Close(const Context& ctx, bool wait_for_close) override;
  void CloseSession(const Context& ctx);

  std::string GetConnProtocolType() const override { return std::string(kProtocolTypeSSH); }
  // Sets the client's type and the device's.
  void SetConnType(const std::string& conn_type) override;

  std::string GetTid() const;
  void SetTid(const std::string& tid);

  // The current open period's connection and session (the shell client's).
  std::shared_ptr<Connection> CurrentConnection() const;
  std::optional<Session> CurrentSession() const;

 private:
  void OnClosed(const Context* ctx, const std::shared_ptr<DeviceConnSemaphore>& sem,
                bool automation);
  // Both forms of ExecuteCommand: with a sink the content goes there, else into the result.
  ExecuteCommandResult Execute(const Context& ctx, const std::string& command_line,
                               const ExecuteCommandOptions& options, ContentSink* sink);

  library::runtime::Runtime& rt_;
  mutable std::mutex mu_;  // conn_, session_, tid_
  std::shared_ptr<Connection> conn_;
  std::optional<Session> session_;
  std::string tid_;
  std::string stdin_;  // the secret the running command is fed
  std::mutex closed_mu_;
  std::condition_variable closed_cv_;
};

struct NewResult {
  Context ctx;
  ErrMsg err;
};

// Connects to the device and, for the type "shell", opens the shell; the returned context
// holds the client that serves. A context whose client is open is returned as it is. The
// client is built on rt and waits on its clock.
NewResult NewSSHClient(const Context& ctx, std::shared_ptr<const SSHConfig> config,
                       std::shared_ptr<DeviceConfig> device, int64_t port, std::string username,
                       EncryptedString password, EncryptedString privileged,
                       std::chrono::nanoseconds timeout, std::chrono::nanoseconds connect_timeout,
                       library::runtime::Runtime& rt);

// An interactive shell on an SSHClient's connection, for the shell engine.
class SSHShellClient final : public ConnClientShell, public PieceReader {
 public:
  static constexpr std::string_view kTypeName = "sshclient.SSHShellClient";

  explicit SSHShellClient(std::shared_ptr<SSHClient> client);
  ~SSHShellClient() override;

  const std::shared_ptr<SSHClient>& SSHClientRef() const { return client_; }

  // Starts the remote shell on the exec client's current session and the reader task.
  [[nodiscard]] ErrMsg Start(const Context& ctx);

  ErrMsg Close(const Context& ctx, bool wait_for_close) override {
    return client_->Close(ctx, wait_for_close);
  }
  ExecuteCommandResult ExecuteCommand(const Context& ctx, const std::string& command_line,
                                      const ExecuteCommandOptions& options) override;
  // The shell engine's ExecuteCommandPieces.
  ExecuteCommandResult ExecuteCommandPieces(const Context& ctx, const std::string& command_line,
                                            const ExecuteCommandOptions& options,
                                            ContentSink& sink) override;
  std::string GetConnProtocolType() const override { return client_->GetConnProtocolType(); }
  std::string GetConnType() const override { return client_->GetConnType(); }
  std::shared_ptr<DeviceConfig> GetDevice() const override { return client_->GetDevice(); }
  std::string GetHost() const override { return client_->GetHost(); }
  std::string GetHostPort() const override { return client_->GetHostPort(); }
  EncryptedString GetPassword() const override { return client_->GetPassword(); }
  int64_t GetPort() const override { return client_->GetPort(); }
  EncryptedString GetPrivileged() const override { return client_->GetPrivileged(); }
  std::string GetUsername() const override { return client_->GetUsername(); }
  bool IsClosed() const override { return client_->IsClosed(); }
  void SetConnType(const std::string& conn_type) override { client_->SetConnType(conn_type); }

  ExpectResult Expect(const Context& ctx, std::chrono::nanoseconds timeout, bool match_start,
                      const std::vector<std::string>& delimiters) override;
  std::string GetCurrentPrompt() const override;
  PromptResult GetPrompt(const Context& ctx) override;
  ReadChan GetReadChan() const override { return chan_; }
  std::string GetVar(const std::string& name) const override;
  ErrMsg Send(const Context& ctx, const std::string& text) override;
  ExpectResult Sendln(const Context& ctx, const std::string& text, std::chrono::nanoseconds timeout,
                      bool match_start, const std::vector<std::string>& delimiters) override;
  void SetCurrentPrompt(const std::string& prompt) override;
  void SetVar(const std::string& name, const std::string& value) override;

 private:
  // The reader task: the shell's standard output into the byte queue, until the connection
  // ends or the session's time limit and 60 s have passed. Standard error is logged and
  // dropped on the way.
  void Reader(std::stop_token st, Context ctx, std::shared_ptr<Connection> conn, Session session);
  ErrMsg Write(const std::string& bytes);

  std::shared_ptr<SSHClient> client_;
  ReadChan chan_;  // on the client's runtime's clock, which the shell reads wait on
  mutable std::mutex mu_;
  std::string prompt_;
  std::shared_ptr<Connection> conn_;
  std::optional<Session> session_;
  library::runtime::Task reader_;
};

// Opens the shell on a connected exec client (tried twice when the login finds the
// connection closed); the returned context holds the shell client. A failure closes the exec
// client.
NewResult NewSSHShell(const Context& ctx, const std::shared_ptr<SSHClient>& client);

}  // namespace collector::client::connclient::sshclient
