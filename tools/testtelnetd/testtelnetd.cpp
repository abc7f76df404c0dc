#include "tools/testtelnetd/testtelnetd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tools/fakedevice/ptyshell.h"
#include "tools/testsshd/testsshd.h"

namespace tools::testtelnetd {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string Busybox() {
  for (const char* p : {"/usr/bin/busybox", "/bin/busybox"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

// True when something listens on 127.0.0.1 at the port (read from the kernel's socket table, so
// that no probe connection starts a login session).
bool Listening(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  char want[32];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, state;
    fields >> sl >> local >> remote >> state;
    if (local == want && state == "0A") return true;
  }
  return false;
}

int WaitFd(int fd, short events, std::chrono::milliseconds limit) {
  pollfd p{fd, events, 0};
  int r;
  do {
    r = ::poll(&p, 1, static_cast<int>(limit.count()));
  } while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace

// ---- busybox telnetd ----

std::string Server::Unavailable() {
  const std::string bb = Busybox();
  if (bb.empty()) return "busybox is not installed (busybox-static)";
  // "busybox telnetd --help" names the applet when it is built in.
  const std::string cmd = bb + " telnetd --help 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "unable to run busybox";
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  if (out.find("Usage: telnetd") == std::string::npos) return "busybox has no telnetd";
  return "";
}

StartResult Server::StartWith(
    const std::function<std::string(const std::string& dir)>& login_script,
    std::chrono::milliseconds start_limit) {
  if (std::string why = Unavailable(); !why.empty()) return {nullptr, why};
  std::unique_ptr<Server> s(new Server());
  std::string tmpl = (fs::temp_directory_path() / "testtelnetd.XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return {nullptr, "mkdtemp: " + std::string(std::strerror(errno))};
  s->dir_ = tmpl;
  const std::string login = s->dir_ + "/login";
  {
    std::ofstream issue(s->dir_ + "/issue");
    std::ofstream script(login);
    script << login_script(s->dir_);
    if (!issue || !script) return {nullptr, "unable to write in " + s->dir_};
  }
  if (::chmod(login.c_str(), 0700) != 0)
    return {nullptr, "chmod: " + std::string(std::strerror(errno))};
  if (std::string err = s->Launch(login, start_limit); !err.empty()) return {nullptr, err};
  return {std::move(s), ""};
}

StartResult Server::Start(const std::vector<std::string>& fixture,
                          std::chrono::milliseconds start_limit) {
  // busybox runs its login program without arguments: a script hands the fixture over.
  return StartWith(
      [&](const std::string& dir) {
        std::ofstream f(dir + "/fixture");
        for (const auto& line : fixture) f << line << "\n";
        return "#!/bin/sh\nexec '" + tools::fakedevice::FakeDeviceBin() + "' --fixture '" + dir +
               "/fixture'\n";
      },
      start_limit);
}

StartResult Server::StartShell(const std::string& shell, const std::string& home,
                               std::chrono::milliseconds start_limit) {
  return StartWith(
      [&](const std::string&) {
        return "#!/bin/sh\n"
               "printf 'Username: '; read -r user\n"
               "stty -echo; printf 'Password: '; read -r password; stty echo; printf '\\r\\n'\n"
               "export HOME='" +
               home + "' PS1='linux1# ' ENV=\ncd \"$HOME\" || exit 1\nexec '" + shell + "' -i\n";
      },
      start_limit);
}

std::string Server::Launch(const std::string& login, std::chrono::milliseconds limit) {
  std::string err = "no free port";
  // Another program may take the port between the probe and telnetd's bind: then another one.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = testsshd::FreePort();
    if (port_ == 0) return "no free port";
    // -F: in the foreground; -K: a session ends when the login program ends.
    if (!telnetd_.Start({Busybox(), "telnetd", "-F", "-K", "-b",
                         "127.0.0.1:" + std::to_string(port_), "-l", login, "-f", dir_ + "/issue"},
                        &err)) {
      return "telnetd: " + err;
    }
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (Listening(port_)) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Stop();
    err = "telnetd did not listen on 127.0.0.1:" + std::to_string(port_) + " within the limit";
  }
  return err;
}

// telnetd does not end on its own: it is killed by its process id at once, and its sessions end
// with it (their terminals hang up).
void Server::Stop() { telnetd_.Wait(std::chrono::milliseconds(0)); }

Server::~Server() {
  Stop();
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

// ---- scripted peer ----

std::unique_ptr<ScriptedPeer> ScriptedPeer::Start(std::string* err, int port) {
  std::unique_ptr<ScriptedPeer> p(new ScriptedPeer());
  p->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  if (p->listen_fd_ >= 0) ::setsockopt(p->listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof a;
  if (p->listen_fd_ < 0 || ::bind(p->listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(p->listen_fd_, 8) != 0 ||
      ::getsockname(p->listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (err) *err = std::string("listen: ") + std::strerror(errno);
    return nullptr;
  }
  p->port_ = ntohs(a.sin_port);
  return p;
}

ScriptedPeer::~ScriptedPeer() {
  Hangup();
  StopListening();
}

bool ScriptedPeer::Accept(std::chrono::milliseconds limit) {
  if (listen_fd_ < 0 || WaitFd(listen_fd_, POLLIN, limit) <= 0) return false;
  const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return false;
  Hangup();
  conn_fd_ = fd;
  eof_ = false;
  ++accepted_;
  return true;
}

bool ScriptedPeer::Send(std::string_view bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::send(conn_fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

bool ScriptedPeer::ReadSome(std::string& out, std::chrono::milliseconds limit) {
  if (conn_fd_ < 0 || eof_) return false;
  if (WaitFd(conn_fd_, POLLIN, limit) <= 0) return true;
  char buf[4096];
  const ssize_t n = ::recv(conn_fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  out.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::string ScriptedPeer::ReceiveAtLeast(std::size_t n, std::chrono::milliseconds limit) {
  std::string out;
  const auto deadline = Clock::now() + limit;
  while (out.size() < n && Clock::now() < deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (!ReadSome(out, left)) break;
  }
  return out;
}

std::string ScriptedPeer::ReceiveQuiet(std::chrono::milliseconds quiet) {
  std::string out;
  for (;;) {
    const std::size_t before = out.size();
    if (!ReadSome(out, quiet) || out.size() == before) return out;
  }
}

std::string ScriptedPeer::ReceiveUntil(std::string_view text, std::chrono::milliseconds limit) {
  std::string out;
  const auto deadline = Clock::now() + limit;
  while (out.find(text) == std::string::npos && Clock::now() < deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (!ReadSome(out, left)) break;
  }
  return out;
}

bool ScriptedPeer::PeerClosed(std::chrono::milliseconds limit) {
  if (eof_ || conn_fd_ < 0) return true;
  std::string ignored;
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (!ReadSome(ignored, left)) return true;
  }
  return false;
}

void ScriptedPeer::Hangup() {
  if (conn_fd_ >= 0) ::close(conn_fd_);
  conn_fd_ = -1;
}

void ScriptedPeer::StopListening() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

// ---- scripted login device ----

std::unique_ptr<LoginDevice> LoginDevice::Start(std::vector<Mode> modes, std::string* err) {
  std::unique_ptr<LoginDevice> d(new LoginDevice());
  d->peer_ = ScriptedPeer::Start(err);
  if (!d->peer_) return nullptr;
  d->port_ = d->peer_->port();
  d->modes_ = modes.empty() ? std::vector<Mode>{Mode::kNormal} : std::move(modes);
  d->task_ = std::jthread([p = d.get()](std::stop_token st) { p->Run(st); });
  return d;
}

LoginDevice::~LoginDevice() {
  task_.request_stop();
  if (task_.joinable()) task_.join();
}

int LoginDevice::accepted() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(received_.size());
}

std::string LoginDevice::Received(int i) const {
  std::lock_guard lock(mu_);
  return i < static_cast<int>(received_.size()) ? received_[i] : std::string();
}

void LoginDevice::Keep(int index, const std::string& bytes) {
  std::lock_guard lock(mu_);
  received_[index] += bytes;
}

void LoginDevice::Run(std::stop_token st) {
  while (!st.stop_requested()) {
    if (!peer_->Accept(std::chrono::milliseconds(50))) continue;
    int index;
    {
      std::lock_guard lock(mu_);
      index = static_cast<int>(received_.size());
      received_.emplace_back();
    }
    const Mode mode = modes_[std::min<std::size_t>(index, modes_.size() - 1)];
    Serve(st, mode, index);
    peer_->Hangup();
  }
}

void LoginDevice::Serve(std::stop_token st, Mode mode, int index) {
  using namespace std::chrono_literals;
  if (mode == Mode::kCloseAtOnce) return;
  const std::string opening = "\xff\xfd\x01\xff\xfd\x1f\xff\xfb\x01\xff\xfb\x03";
  const std::string prompt = "\r\nrouter1>";
  // The next line the client sent, without its line end; false when it hung up or the task
  // stops.
  std::string pending;
  auto next_line = [&](std::string& line) {
    for (;;) {
      if (auto end = pending.find("\r\n"); end != std::string::npos) {
        line = pending.substr(0, end);
        pending.erase(0, end + 2);
        // Negotiation answers that came before the line are not part of it.
        while (line.size() >= 3 && static_cast<unsigned char>(line[0]) == 0xff) {
          line.erase(0,
                     static_cast<unsigned char>(line[1]) == 0xfa ? line.find("\xff\xf0") + 2 : 3);
        }
        return true;
      }
      if (st.stop_requested()) return false;
      std::string got = peer_->ReceiveUntil("\r\n", 50ms);
      if (got.empty() && peer_->PeerClosed(0ms)) return false;
      Keep(index, got);
      pending += got;
    }
  };
  std::string line;
  if (!peer_->Send(opening + "\r\nUsername: ")) return;
  for (;;) {
    if (!next_line(line)) return;
    if (!peer_->Send("Password: ") || !next_line(line)) return;
    if (mode == Mode::kHangUpAfterPassword) return;
    if (mode != Mode::kRefuse) break;
    if (!peer_->Send("\r\n% Login invalid\r\n\r\nUsername: ")) return;
  }
  if (!peer_->Send(prompt)) return;
  while (next_line(line)) {
    if (line == "quit") return;
    std::string answer;
    if (line == "utf8") {
      answer = "\r\n\xf0\x9f\x98\x80\xff\xff";
    } else if (line.rfind("flood ", 0) == 0) {
      answer = "\r\n" + std::string(std::stoul(line.substr(6)), 'x');
    }
    if (!peer_->Send(answer + prompt)) return;
  }
}

}  // namespace tools::testtelnetd
