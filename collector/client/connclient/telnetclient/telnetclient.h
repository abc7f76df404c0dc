// The telnet client: an interactive terminal on a device over a telnet connection. The client
// connects, feeds the device's output into its byte queue, writes text and closes; logging in,
// finding the prompt, reading up to expected texts and running commands are the shell engine's
// (collector/client/connclientshell), which works on the client through ConnClientShell.
//
//   auto [ctx2, err] = NewTelnetClient(ctx, device, 23, "admin", password, enable_password,
//                                      std::chrono::seconds(1800), std::chrono::seconds(120), rt);
//   if (err) return err;               // the context's connection cell is empty again
//   auto client = tolmapi::GetConnClient(ctx2);
//   auto r = client->ExecuteCommand(ctx2, "show version", {});
//   (void)client->Close(ctx2, true);
//
// Every connection holds one slot of its host's telnet connection limit (TelnetDeviceConnSemaphore)
// from before it dials until it has been closed; the dial ends at its time limit, at the request's
// stop and at the client's close. Two tasks of the runtime run beside the consumer, both owned by
// the client: the closer, started once the slot is held, which closes the connection
// on the first close request of any task and gives the slot back; and the reader, started once the
// connection is up, which puts every data byte received into the byte queue (240 to 255 included:
// telnet's commands are taken out by the connection, and those bytes belong to UTF-8 text). The
// queue is closed once the client is closed. The reader stops on close, on end of stream, and at
// the connection's time limit plus 60 s; one waiting on a full queue is released by the close. A
// close with waiting returns once both tasks have ended, and dropping the last reference to a
// client closes it and joins them.
//
// The tasks hold a copy of the request context without its connection cell, so that a client never
// keeps itself alive through the cell that holds it; the slot is given back under the trace id and
// in the automation mode in which it was taken.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "collector/client/connclient/connclient.h"
#include "collector/client/connclient/pieces.h"
#include "collector/client/connclient/telnetclient/telnet/telnet.h"
#include "library/chans/channel.h"
#include "library/runtime/runtime.h"

namespace collector::client::connclient::telnetclient {

using library::encryption::EncryptedString;

// The client's waits. Sleeps run on the clock of the client's runtime; the write deadline is a
// socket's and passes in real time.
struct Timing {
  std::chrono::nanoseconds first_prompt_wait = std::chrono::seconds(45);  // the login prompt
  std::chrono::nanoseconds attempt_wait = std::chrono::seconds(2);        // before a second attempt
  std::chrono::nanoseconds dial_retry_wait = std::chrono::seconds(3);     // between two dials
  std::chrono::nanoseconds write_deadline = std::chrono::seconds(10);     // each Sendln's write
  std::chrono::nanoseconds close_poll = std::chrono::milliseconds(100);   // a waited close looks
  int close_polls = 100;                                                  // this often
  std::chrono::nanoseconds reader_grace = std::chrono::seconds(60);       // past the time limit
  std::chrono::nanoseconds reconnect_wait = std::chrono::seconds(2);      // after closing, before
                                                                          // reconnecting
};

Timing GetTiming();
void SetTiming(const Timing& timing);
// Back to the defaults above.
void ResetTiming();

class TelnetClient final : public ConnClientBase<ConnClientShell>, public PieceReader {
 public:
  static constexpr std::string_view kTypeName = "telnetclient.TelnetClient";
  static constexpr std::size_t kCloserCapacity = 10;
  static constexpr std::size_t kQuitCapacity = 10;

  // rt: where the closer and the reader run; its stop closes the client.
  TelnetClient(std::shared_ptr<DeviceConfig> device, int64_t port, std::string username,
               EncryptedString password, EncryptedString privileged,
               std::chrono::nanoseconds timeout, library::runtime::Runtime& rt);
  ~TelnetClient() override;
  TelnetClient(const TelnetClient&) = delete;
  TelnetClient& operator=(const TelnetClient&) = delete;

  // Asks the closer to close; nothing for a closed client. With wait_for_close, waits (about
  // 10 s at most) until it is closed and its tasks have ended; "Unable to close connection -
  // addr:%v" when it was not closed in time.
  ErrMsg Close(const Context& ctx, bool wait_for_close) override;
  ExecuteCommandResult ExecuteCommand(const Context& ctx, const std::string& command_line,
                                      const ExecuteCommandOptions& options) override;
  // The shell engine's ExecuteCommandPieces.
  ExecuteCommandResult ExecuteCommandPieces(const Context& ctx, const std::string& command_line,
                                            const ExecuteCommandOptions& options,
                                            ContentSink& sink) override;
  std::string GetConnProtocolType() const override { return std::string(kProtocolTypeTelnet); }

  ExpectResult Expect(const Context& ctx, std::chrono::nanoseconds timeout, bool match_start,
                      const std::vector<std::string>& delimiters) override;
  std::string GetCurrentPrompt() const override;
  PromptResult GetPrompt(const Context& ctx) override;
  ReadChan GetReadChan() const override { return read_chan_; }
  std::string GetVar(const std::string& name) const override;
  // Writes the text as it is; an empty text writes nothing.
  ErrMsg Send(const Context& ctx, const std::string& text) override;
  // See ConnClientShell; a line goes out with carriage return and line feed.
  ExpectResult Sendln(const Context& ctx, const std::string& text, std::chrono::nanoseconds timeout,
                      bool match_start, const std::vector<std::string>& delimiters) override;
  void SetCurrentPrompt(const std::string& prompt) override;
  void SetVar(const std::string& name, const std::string& value) override;

  // The telnet connection; null until it is dialled.
  std::shared_ptr<telnet::Conn> ConnectionClient() const;
  // The connection's time limit.
  std::chrono::nanoseconds GetTimeout() const { return Timeout; }
  // Where the client's tasks run, and whose clock its waits are on.
  library::runtime::Runtime& Runtime() const { return rt_; }

 private:
  friend struct Connecting;
  struct CloseRequest {};

  void StartCloser(const Context& ctx, bool automation);
  void StartReader(std::shared_ptr<telnet::Conn> conn);
  void CloserTask();
  void ReaderTask();
  // The close itself, on the closer task.
  void CloseNow();
  // Joins the tasks that have ended or are ending, except the calling one.
  void JoinTasks();

  library::runtime::Runtime& rt_;
  // The request context without its connection cell, for the tasks and the slot's release.
  Context task_ctx_;
  bool automation_ = false;

  library::chans::Channel<CloseRequest> closer_{kCloserCapacity};
  ReadChan read_chan_{kReadChanCapacity, &rt_.Clock()};  // the shell reads wait on its clock
  library::chans::Channel<bool> quit_chan_{kQuitCapacity};
  // Stops a reader that waits on a full queue, and a dial in progress.
  std::stop_source stop_;

  mutable std::mutex mu_;  // the connection, the prompt and the terminal variable
  std::shared_ptr<telnet::Conn> conn_;
  std::string current_prompt_;
  std::string tid_;

  std::atomic<bool> closer_started_{false};
  // The task handles. Neither task takes it, so joining under it cannot wait on itself.
  std::mutex tasks_mu_;
  library::runtime::Task closer_task_;
  library::runtime::Task reader_task_;
  // The program's stop asks the closer to close: the connection ends and every wait on it.
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
};

struct NewResult {
  Context ctx;  // holds the client in its connection cell on success; emptied on failure
  ErrMsg err;
};

// Connects to the device's address at the port, logs in with the user name and password and finds
// the prompt, in up to two attempts: a failure whose text begins with "connection error" (the
// device hung up during the login) is tried once more after 2 s, every other one ends at once.
// A context whose cell holds an open client (of any protocol) is returned as it is. The clients
// are built on rt, and the pause between the attempts is on its clock.
[[nodiscard]] NewResult NewTelnetClient(const Context& ctx, std::shared_ptr<DeviceConfig> device,
                                        int64_t port, const std::string& username,
                                        const EncryptedString& password,
                                        const EncryptedString& privileged,
                                        std::chrono::nanoseconds timeout,
                                        std::chrono::nanoseconds connect_timeout,
                                        library::runtime::Runtime& rt);

// Telnet connections of the process that hold a connection.
int64_t TotalConnectionCount();

namespace detail {
// Dials with the time limit; when that fails, waits 3 s on clk and dials once more. The context's
// stop ends the dial and the wait, and then there is no second dial.
[[nodiscard]] telnet::ConnResult DialWithRetry(const Context& ctx, const std::string& address,
                                               std::chrono::nanoseconds connect_timeout,
                                               library::clock::Clock& clk);
}  // namespace detail

}  // namespace collector::client::connclient::telnetclient
