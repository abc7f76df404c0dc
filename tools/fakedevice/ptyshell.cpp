#include "tools/fakedevice/ptyshell.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>

#include "collector/client/connclientshell/connclientshell.h"
#include "library/errors/errors.h"

namespace tools::fakedevice {
namespace {

namespace errors = library::errors;
namespace engine = collector::client::connclientshell;

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::string FakeDeviceBin() { return FAKEDEVICE_BIN; }

std::shared_ptr<PtyShell> PtyShell::Start(const PtyProgram& program,
                                          std::shared_ptr<DeviceConfig> device,
                                          Credentials credentials, ErrMsg* err) {
  std::shared_ptr<PtyShell> shell(new PtyShell(std::move(device), std::move(credentials)));
  std::vector<std::string> argv = program.argv, env = program.env;
  auto argp = Pointers(argv), envp = Pointers(env);
  winsize ws{};
  ws.ws_col = program.cols;
  ws.ws_row = program.rows;
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) {
    if (err) *err = errors::Errorf("forkpty: %v", std::strerror(errno));
    return nullptr;
  }
  if (pid == 0) {
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  shell->master_ = master;
  shell->pid_ = pid;
  shell->reader_ = std::jthread([s = shell.get()](std::stop_token st) { s->ReadLoop(st); });
  if (err) *err = nullptr;
  return shell;
}

PtyShell::~PtyShell() { (void)Close(Context(), true); }

void PtyShell::ReadLoop(std::stop_token stop) {
  char buf[4096];
  while (!stop.stop_requested()) {
    pollfd p{master_, POLLIN, 0};
    const int r = ::poll(&p, 1, 50);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) continue;
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;  // EIO: the program and every holder of the terminal are gone
    (void)chan_.SendAll(
        std::span(reinterpret_cast<const std::uint8_t*>(buf), static_cast<std::size_t>(n)),
        stop);  // only the stop fails it (this task closes the queue), and ends the loop
  }
  closed_ = true;
  chan_.Close();
}

ErrMsg PtyShell::Close(const Context& /*ctx*/, bool wait_for_close) {
  std::lock_guard lock(mu_);
  if (pid_ > 0 && !reaped_) {
    // The program's process group, and the program itself in case it has not made its group
    // yet.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }
  closed_ = true;
  if (!wait_for_close) return nullptr;
  if (reader_.joinable()) {
    reader_.request_stop();
    reader_.join();
  }
  if (pid_ > 0 && !reaped_) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  if (master_ >= 0) {
    ::close(master_);
    master_ = -1;
  }
  return nullptr;
}

ErrMsg PtyShell::Write(const std::string& bytes) {
  std::lock_guard lock(mu_);
  if (master_ < 0) return errors::Error("write: connection closed");
  typed_ += bytes;
  std::size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::write(master_, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Errorf("write: %v", std::strerror(errno));
    off += static_cast<std::size_t>(n);
  }
  return nullptr;
}

ExecuteCommandResult PtyShell::ExecuteCommand(const Context& ctx, const std::string& command_line,
                                              const ExecuteCommandOptions& options) {
  return engine::ExecuteCommand(ctx, *this, command_line, options);
}

std::string PtyShell::GetConnType() const {
  std::lock_guard lock(mu_);
  return conn_type_;
}
void PtyShell::SetConnType(const std::string& conn_type) {
  std::lock_guard lock(mu_);
  conn_type_ = conn_type;
}

ExpectResult PtyShell::Expect(const Context& ctx, std::chrono::nanoseconds timeout,
                              bool match_start, const std::vector<std::string>& delimiters) {
  return engine::Expect(ctx, *this, timeout, match_start, delimiters);
}

std::string PtyShell::GetCurrentPrompt() const {
  std::lock_guard lock(mu_);
  return prompt_;
}
void PtyShell::SetCurrentPrompt(const std::string& prompt) {
  std::lock_guard lock(mu_);
  prompt_ = prompt;
}

PromptResult PtyShell::GetPrompt(const Context& ctx) { return engine::GetPrompt(ctx, *this); }

std::string PtyShell::GetVar(const std::string& name) const {
  std::lock_guard lock(mu_);
  return name == "tid" ? tid_ : std::string();
}
void PtyShell::SetVar(const std::string& name, const std::string& value) {
  std::lock_guard lock(mu_);
  if (name == "tid") tid_ = value;
}

ErrMsg PtyShell::Send(const Context& /*ctx*/, const std::string& text) {
  if (text.empty()) return nullptr;
  return Write(text);
}

ExpectResult PtyShell::Sendln(const Context& ctx, const std::string& text,
                              std::chrono::nanoseconds timeout, bool match_start,
                              const std::vector<std::string>& delimiters) {
  ErrMsg err;
  if (text == "\n") {
    err = Write("\r");
  } else if (text == "\x03") {
    err = Write(text);
  } else if (!text.empty()) {
    err = Write(text + "\r");
  }
  if (err) return {"", false, err};
  if (timeout == std::chrono::nanoseconds::zero()) return {};
  return Expect(ctx, timeout, match_start, delimiters);
}

std::string PtyShell::Typed() const {
  std::lock_guard lock(mu_);
  return typed_;
}

}  // namespace tools::fakedevice
