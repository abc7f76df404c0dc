// The telnet stream parser's fuzzing step, shared by the libFuzzer target (telnet_fuzz.cpp) and
// the replay of the seed corpus and of earlier findings in the normal tests.
//
// The input's first byte picks the size of the pieces the stream arrives in (1 to 64 bytes); the
// rest is what the server sends. Every read operation of the connection runs in turn until the
// stream ends, and the input is written back through the escaped writer. What is checked: every
// operation ends (each consumes input or fails), the answers stay within a fixed number of bytes
// per input byte, and the escaped write is exact.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "collector/client/connclient/telnetclient/telnet/telnet.h"

namespace collector::client::connclient::telnetclient::telnet::fuzz {

// A connection that delivers a fixed input in pieces and counts what is written to it.
class MemConn final : public NetConn {
 public:
  MemConn(std::span<const std::uint8_t> in, std::size_t piece) : in_(in), piece_(piece) {}
  IOResult Read(std::span<std::uint8_t> buf) override {
    if (++reads_ > 4 * in_.size() + 64) std::abort();  // reading on after the end: a loop
    if (off_ == in_.size()) return {0, library::errors::ErrEOF()};
    const std::size_t n = std::min({buf.size(), piece_, in_.size() - off_});
    std::copy_n(in_.begin() + off_, n, buf.begin());
    off_ += n;
    return {n, nullptr};
  }
  IOResult Write(std::span<const std::uint8_t> buf) override {
    if (keep_) out_.insert(out_.end(), buf.begin(), buf.end());
    written_ += buf.size();
    return {buf.size(), nullptr};
  }
  ErrMsg Close() override { return nullptr; }
  std::string LocalAddr() const override { return "mem"; }
  std::string RemoteAddr() const override { return "mem"; }
  void SetDeadline(Deadline) override {}
  void SetReadDeadline(Deadline) override {}
  void SetWriteDeadline(Deadline) override {}

  std::size_t written_ = 0;
  bool keep_ = false;
  std::vector<std::uint8_t> out_;

 private:
  std::span<const std::uint8_t> in_;
  std::size_t piece_;
  std::size_t off_ = 0;
  std::size_t reads_ = 0;
};

inline void FuzzOne(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const std::size_t piece = 1 + data[0] % 64;
  std::span<const std::uint8_t> stream(data + 1, size - 1);
  auto mem = std::make_shared<MemConn>(stream, piece);
  auto conn = NewConn(mem);
  const std::vector<std::string> delims = {"ab", "b", "\xff\xfe", "--More--"};
  std::uint8_t buf[kBufSize];
  for (int op = 0;; ++op) {
    ErrMsg err;
    switch (op % 8) {
      case 0:
        err = conn->Read(std::span(buf, 1 + op % kBufSize)).err;
        break;
      case 1:
        err = conn->ReadByte().err;
        break;
      case 2:
        err = conn->ReadRune().err;
        break;
      case 3:
        err = conn->ReadUntilIndex(delims).err;
        break;
      case 4:
        err = conn->SkipUntil(delims);
        break;
      case 5:
        err = conn->ReadString('\n').err;
        break;
      case 6:
        err = conn->SkipBytes(0);
        break;
      default:
        conn->ClearBuffer();
        break;
    }
    // Only a command outside the handled set lets the stream go on after an error.
    if (err && !library::errors::Is(err, ErrUnknownCommand())) break;
  }
  // The largest answer (to DO NAWS, 3 bytes in) is 12 bytes.
  if (mem->written_ > 4 * stream.size()) std::abort();

  // The escaped writer, in both modes, against the rule written out here.
  for (bool unix_mode : {false, true}) {
    auto out = std::make_shared<MemConn>(std::span<const std::uint8_t>(), 1);
    out->keep_ = true;
    auto w = NewConn(out);
    w->SetUnixWriteMode(unix_mode);
    std::vector<std::uint8_t> want;
    for (std::uint8_t b : stream) {
      if (b == kIAC) {
        want.insert(want.end(), {kIAC, kIAC});
      } else if (unix_mode && b == kLF) {
        want.insert(want.end(), {kCR, kLF});
      } else {
        want.push_back(b);
      }
    }
    auto r = w->Write(stream);
    if (r.err || r.n != want.size() || out->out_ != want) std::abort();
  }
}

}  // namespace collector::client::connclient::telnetclient::telnet::fuzz
