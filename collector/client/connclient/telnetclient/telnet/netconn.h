// A stream connection under the telnet layer, and the TCP client connection that dials one.
//
//   auto [net, err] = DialTCP("10.0.0.1:23", std::chrono::seconds(120));
//   if (err) return err;
//   auto r = net->Read(buf);  // blocks until some bytes came, the peer ended, or the deadline
//
// Deadlines are points of the host's monotonic clock: a socket waits in real time, whatever
// clock the rest of the program measures with. A deadline that is set applies to the waits that
// start after it; the zero time point means none.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>

#include "library/errors/errors.h"

namespace collector::client::connclient::telnetclient::telnet {

using library::errors::ErrMsg;
using Deadline = std::chrono::steady_clock::time_point;

// What a read or a write did: the bytes moved, and why it stopped early.
struct IOResult {
  std::size_t n = 0;
  ErrMsg err;
};

// An operation on a connection that this side has closed; its text is the one callers match.
const ErrMsg& ErrNetClosed();
// A deadline passed ("i/o timeout"); the operation's error wraps it.
const ErrMsg& ErrTimeout();
// Nothing listens at the address ("connection refused"); the dial's error wraps it.
const ErrMsg& ErrConnectionRefused();

// A byte stream to a peer. Read and Write may run on two tasks at once; each Write is written
// whole (or fails) before another starts, so two writers never mix their bytes. Close may come
// from any task and ends the waits of the others.
class NetConn {
 public:
  virtual ~NetConn() = default;
  // At least one byte, or an error: ErrEOF at the end of the stream, ErrNetClosed after Close,
  // an error that Is ErrTimeout when the read deadline passed.
  [[nodiscard]] virtual IOResult Read(std::span<std::uint8_t> buf) = 0;
  // Every byte, or the count written and the error.
  [[nodiscard]] virtual IOResult Write(std::span<const std::uint8_t> buf) = 0;
  // Idempotent; the first close's error.
  virtual ErrMsg Close() = 0;
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
  virtual void SetDeadline(Deadline t) = 0;
  virtual void SetReadDeadline(Deadline t) = 0;
  virtual void SetWriteDeadline(Deadline t) = 0;
};

struct DialResult {
  std::shared_ptr<NetConn> conn;
  ErrMsg err;
};

// Connects to "host:port" (a name, an IPv4 address, or an IPv6 address with or without
// brackets) within the time limit, trying each address the name has in turn. Errors read
// "dial tcp ADDRESS: ..." with the system's reason. A stop ends the connect at once with
// ErrCanceled: an address that drops packets holds it for no longer than the stop takes.
[[nodiscard]] DialResult DialTCP(const std::string& address, std::chrono::nanoseconds timeout,
                                 std::stop_token stop = {});

// A connect ended by its stop ("operation was canceled"); the dial's error wraps it.
const ErrMsg& ErrCanceled();

}  // namespace collector::client::connclient::telnetclient::telnet
