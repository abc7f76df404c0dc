// The telnet protocol over a stream connection, with the options ECHO, SUPPRESS-GO-AHEAD and
// NAWS. A Conn answers the server's option negotiation by itself while it is read, takes telnet
// commands out of what it returns, doubles the byte 255 in what it writes and, in Unix write
// mode, sends every line feed it writes as carriage return and line feed.
//
//   auto [conn, err] = DialTimeout("tcp", "10.0.0.1:23", std::chrono::seconds(120));
//   if (err) return err;
//   conn->SetUnixWriteMode(true);
//   (void)conn->Write("show version\n");  // "show version\r\n" on the wire
//   std::array<std::uint8_t, 2048> buf;
//   auto r = conn->Read(buf);             // data only; negotiation answered on the way
//
// The answers, byte for byte (IAC 255, the verbs WILL 251, WONT 252, DO 253, DONT 254):
//
//   from the server     ECHO (1)              SGA (3)                NAWS (31)      other
//   WILL                DO ECHO, every time   DO SGA, once           DONT NAWS      DONT
//   WONT                DONT ECHO, every time DONT SGA, when agreed  DONT NAWS      DONT
//   DO                  WILL ECHO, once       WILL SGA, once         WILL NAWS and  WONT
//                                                                    the window
//   DONT                WONT ECHO, when       WONT SGA, when agreed  nothing        nothing
//                       agreed
//
// One flag records suppress-go-ahead for both directions, so WILL SGA followed by DO SGA is
// answered once. The window sent for NAWS is kWindowWidth by kWindowHeight: IAC SB NAWS, the
// four bytes of the size (a 255 among them would be doubled) and IAC SE, in one write after the
// WILL NAWS, so that a server never reads the subnegotiation in pieces. Every other answer is one
// write of three bytes, written while the read that met the question runs.
//
// A subnegotiation is skipped up to IAC SE; GA is ignored; any other command (NOP, Data Mark,
// Break ...) fails the read during which it arrived with "unknown command: %d", after the data
// before it. Read and write errors of the connection come back as they are; the Conn never closes
// on its own.
//
// One task reads; writes may come from another task at the same time (answers are whole writes
// of the connection, so they never split another write, though they may fall between the pieces
// of an escaped Write).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "collector/client/connclient/telnetclient/telnet/netconn.h"
#include "library/errors/errors.h"

namespace collector::client::connclient::telnetclient::telnet {

// Protocol bytes.
inline constexpr std::uint8_t kSE = 240, kNOP = 241, kDataMark = 242, kBreak = 243, kGA = 249,
                              kSB = 250, kWILL = 251, kWONT = 252, kDO = 253, kDONT = 254,
                              kIAC = 255;
inline constexpr std::uint8_t kOptEcho = 1, kOptSGA = 3, kOptNAWS = 31;
inline constexpr std::uint8_t kCR = 13, kLF = 10;

// The window size sent for NAWS: as large as a size can be without a byte 255 in it. Servers
// differ in how they read a doubled 255 inside a subnegotiation (some undo the doubling, as the
// protocol asks; others, busybox telnetd among them, take the four bytes after IAC SB NAWS as they
// stand and pass the rest on as typed input), so a size without one reads alike everywhere.
inline constexpr std::uint16_t kWindowWidth = 0xFEFE, kWindowHeight = 0xFEFE;

// The read buffer's size.
inline constexpr std::size_t kBufSize = 2048;

struct ByteResult {
  std::uint8_t b = 0;
  ErrMsg err;
};

struct RuneResult {
  char32_t r = 0;
  int size = 0;
  ErrMsg err;
};

struct BytesResult {
  std::vector<std::uint8_t> bytes;
  ErrMsg err;
};

struct StringResult {
  std::string text;
  ErrMsg err;
};

struct UntilResult {
  std::vector<std::uint8_t> bytes;
  int index = 0;
  ErrMsg err;
};

struct IndexResult {
  int index = 0;
  ErrMsg err;
};

// Marks the failure of a read that met a command outside the handled set; its text is
// "unknown command: %d".
const ErrMsg& ErrUnknownCommand();

class Conn;

struct ConnResult {
  std::shared_ptr<Conn> conn;
  ErrMsg err;
};

// Dials (network "tcp") with the time limit and wraps the connection (NewConn); the stop ends
// the connect (DialTCP).
[[nodiscard]] ConnResult DialTimeout(std::string_view network, const std::string& address,
                                     std::chrono::nanoseconds timeout, std::stop_token stop = {});

// A telnet connection over a stream: its buffered reader of kBufSize bytes, all flags clear.
[[nodiscard]] std::shared_ptr<Conn> NewConn(std::shared_ptr<NetConn> net);

class Conn {
 public:
  explicit Conn(std::shared_ptr<NetConn> net);

  // The connection's own operations.
  ErrMsg Close() { return net_->Close(); }
  std::string LocalAddr() const { return net_->LocalAddr(); }
  std::string RemoteAddr() const { return net_->RemoteAddr(); }
  void SetDeadline(Deadline t) { net_->SetDeadline(t); }
  void SetReadDeadline(Deadline t) { net_->SetReadDeadline(t); }
  void SetWriteDeadline(Deadline t) { net_->SetWriteDeadline(t); }

  // Data bytes into buf. Waits only for the first byte: it stops when buf is full or when
  // nothing more is buffered. On an error, the count stored so far with the error.
  [[nodiscard]] IOResult Read(std::span<std::uint8_t> buf);
  [[nodiscard]] ByteResult ReadByte();
  // The next UTF-8 character of the data; an invalid byte, and an escaped 255, give U+FFFD with
  // size 1.
  [[nodiscard]] RuneResult ReadRune();
  // Data up to and including the delimiter; on an error nothing and the error.
  [[nodiscard]] BytesResult ReadBytes(std::uint8_t delim);
  [[nodiscard]] StringResult ReadString(std::uint8_t delim);
  [[nodiscard]] ErrMsg SkipBytes(std::uint8_t delim);
  // Data up to and including the first delimiter completed, and its index. With no delimiters,
  // or an empty one, nothing at once. The first in the list wins when two complete on one byte;
  // a delimiter is only found when its bytes arrive without a false start inside it ("ab" is not
  // found in "aab"). On an error nothing, index 0 and the error.
  [[nodiscard]] UntilResult ReadUntil(const std::vector<std::string>& delims);
  [[nodiscard]] UntilResult ReadUntilIndex(const std::vector<std::string>& delims);
  [[nodiscard]] ErrMsg SkipUntil(const std::vector<std::string>& delims);
  [[nodiscard]] IndexResult SkipUntilIndex(const std::vector<std::string>& delims);

  // Escaped write: 255 as 255 255 and, in Unix write mode, line feed as carriage return and line
  // feed. The count is what reached the connection, the added bytes included.
  [[nodiscard]] IOResult Write(std::span<const std::uint8_t> buf);
  [[nodiscard]] IOResult Write(std::string_view text);
  // IAC DO ECHO when on, IAC DONT ECHO when off.
  [[nodiscard]] ErrMsg SetEcho(bool on);
  void SetUnixWriteMode(bool on) { unix_write_mode_.store(on); }
  // A new empty read buffer over the same connection: bytes buffered and not read are dropped.
  void ClearBuffer();

 private:
  // The buffered reader under every read.
  class Reader {
   public:
    explicit Reader(NetConn* net) : net_(net) {}
    ByteResult ReadByte();
    void UnreadBytes(std::size_t n) { r_ -= n; }
    RuneResult ReadRune();
    std::size_t Buffered() const { return w_ - r_; }

   private:
    void Fill();
    ErrMsg TakeErr();

    NetConn* net_;
    std::array<std::uint8_t, kBufSize> buf_{};
    std::size_t r_ = 0, w_ = 0;
    ErrMsg pending_;  // the error of the last fill, given after the bytes it came with
  };

  struct TryResult {
    std::uint8_t b = 0;
    bool retry = false;  // a command was handled: no data came
    ErrMsg err;
  };

  TryResult TryReadByte();
  ErrMsg Cmd(std::uint8_t cmd);
  ErrMsg SkipSubneg();
  ErrMsg Answer(std::uint8_t verb, std::uint8_t option);
  ErrMsg Send(std::span<const std::uint8_t> bytes);
  ErrMsg SendWindowSize();
  UntilResult ReadUntilImpl(bool keep, const std::vector<std::string>& delims);

  std::shared_ptr<NetConn> net_;
  std::unique_ptr<Reader> r_;
  std::atomic<bool> unix_write_mode_{false};
  bool cli_suppress_go_ahead_ = false;  // read side only
  bool cli_echo_ = false;               // read side only
};

}  // namespace collector::client::connclient::telnetclient::telnet
