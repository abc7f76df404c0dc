// Telnet peers for tests, both on 127.0.0.1 at a free port.
//
// Server runs a real telnet server, busybox's telnetd, in the foreground with the fake network
// device (tools/fakedevice) as its login program, in a fresh temporary directory that holds the
// device's fixture file and an empty issue file. It returns once the server listens; Stop, and
// the destructor, kill it by its process id and remove the directory.
//
//   auto [telnetd, err] = testtelnetd::Server::Start({"user admin secret", "page-lines 5"});
//   ASSERT_TRUE(err.empty()) << err;
//   connect to "127.0.0.1", telnetd->port()
//
// ScriptedPeer is a TCP server in the test's own process that the test drives byte by byte, for
// the exact bytes of a telnet exchange: it accepts connections one at a time, sends what it is
// told and reports what the client sent.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/peerprocess/peerprocess.h"

namespace tools::testtelnetd {

class Server;

struct StartResult {
  std::unique_ptr<Server> server;
  std::string err;  // why it did not start; empty on success
};

class Server {
 public:
  // fixture: the fake device's settings, one a line (see tools/fakedevice).
  static StartResult Start(const std::vector<std::string>& fixture,
                           std::chrono::milliseconds start_limit = std::chrono::seconds(5));
  // A real shell in place of the fake device: the login program asks "Username: " and
  // "Password: " (any answer is taken) and then runs `shell -i` as this process's user, with
  // the prompt "linux1# " and HOME set to home.
  static StartResult StartShell(const std::string& shell, const std::string& home,
                                std::chrono::milliseconds start_limit = std::chrono::seconds(5));
  // Why no server can run here (busybox or its telnetd missing); empty when one can.
  static std::string Unavailable();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  void Stop();

 private:
  Server() = default;
  // Writes the login script that login_script gives for the server's directory, and starts.
  static StartResult StartWith(
      const std::function<std::string(const std::string& dir)>& login_script,
      std::chrono::milliseconds start_limit);
  std::string Launch(const std::string& login, std::chrono::milliseconds start_limit);

  std::string dir_;
  int port_ = 0;
  peerprocess::Child telnetd_;
};

class ScriptedPeer {
 public:
  // Listens on 127.0.0.1 at the port (0: a free one); null with the reason when it cannot.
  static std::unique_ptr<ScriptedPeer> Start(std::string* err, int port = 0);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  int port() const { return port_; }
  // Waits for the next connection and makes it the current one (closing the one before); false
  // when none came within the limit.
  bool Accept(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Connections accepted so far.
  int accepted() const { return accepted_; }
  // Sends the bytes on the current connection; false when that fails.
  bool Send(std::string_view bytes);
  // What the client sent on the current connection until at least n bytes came, or the limit
  // passed.
  std::string ReceiveAtLeast(std::size_t n,
                             std::chrono::milliseconds limit = std::chrono::seconds(5));
  // What the client sent until it has been quiet for the given time.
  std::string ReceiveQuiet(std::chrono::milliseconds quiet = std::chrono::milliseconds(200));
  // Reads until the text has come; everything read, or what came before the limit passed.
  std::string ReceiveUntil(std::string_view text,
                           std::chrono::milliseconds limit = std::chrono::seconds(5));
  // True when the client has closed the current connection within the limit.
  bool PeerClosed(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Closes the current connection.
  void Hangup();
  // Stops listening: later connections are refused.
  void StopListening();

 private:
  ScriptedPeer() = default;
  // One read of what is there, waiting at most the limit; false at the end of the stream.
  bool ReadSome(std::string& out, std::chrono::milliseconds limit);

  int listen_fd_ = -1;
  int conn_fd_ = -1;
  int port_ = 0;
  int accepted_ = 0;
  bool eof_ = false;
};

// A device behind a scripted peer, answering on a task of its own: every connection opens with
// busybox telnetd's negotiation (DO ECHO, DO NAWS, WILL ECHO, WILL SGA), asks "Username: " and
// "Password: " and then answers each line with "\r\nrouter1>". After the login, the line "utf8"
// is answered with a four-byte UTF-8 character and an escaped 255 before the prompt, "flood N"
// with N bytes of output, and "quit" by hanging up.
class LoginDevice {
 public:
  enum class Mode {
    kNormal,
    kHangUpAfterPassword,  // the device hangs up once the password came
    kRefuse,               // the password is refused and the user name asked again
    kCloseAtOnce,          // the connection is closed before anything is sent
  };
  // modes[i] is the behaviour of connection i; the last one holds for all later connections.
  static std::unique_ptr<LoginDevice> Start(std::vector<Mode> modes, std::string* err);
  ~LoginDevice();

  int port() const { return port_; }
  int accepted() const;
  // The bytes connection i (from 0) received so far.
  std::string Received(int i) const;

 private:
  LoginDevice() = default;
  void Run(std::stop_token st);
  void Serve(std::stop_token st, Mode mode, int index);
  void Keep(int index, const std::string& bytes);

  std::unique_ptr<ScriptedPeer> peer_;
  std::vector<Mode> modes_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> received_;
  std::jthread task_;
};

}  // namespace tools::testtelnetd
