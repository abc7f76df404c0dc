#include "collector/client/connclient/telnetclient/telnet/telnet.h"

#include <algorithm>
#include <cstring>

#include "library/errors/mark.h"

namespace collector::client::connclient::telnetclient::telnet {
namespace {

namespace errors = library::errors;

constexpr char32_t kReplacement = 0xFFFD;

// A read that gives no bytes and no error this many times in a row has stalled.
constexpr int kMaxEmptyReads = 100;

// The range the second byte of a UTF-8 sequence may take after its first byte, and the
// sequence's length; length 0 for a byte that cannot start one.
struct Lead {
  int size = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;
};

Lead LeadOf(std::uint8_t b) {
  if (b < 0x80) return {1};
  if (b < 0xC2) return {};
  if (b < 0xE0) return {2};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (b < 0xF0) return {3};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b < 0xF4) return {4};
  if (b == 0xF4) return {4, 0x80, 0x8F};  // nothing past U+10FFFF
  return {};
}

// True when the bytes start a whole character, or can no longer become one.
bool FullRune(std::span<const std::uint8_t> p) {
  if (p.empty()) return false;
  const Lead lead = LeadOf(p[0]);
  if (lead.size == 0 || p.size() >= static_cast<std::size_t>(lead.size)) return true;
  if (p.size() > 1 && (p[1] < lead.lo || p[1] > lead.hi)) return true;
  if (p.size() > 2 && (p[2] < 0x80 || p[2] > 0xBF)) return true;
  return false;
}

// The first character of p and its size; U+FFFD with size 1 for an invalid or cut sequence.
std::pair<char32_t, int> DecodeRune(std::span<const std::uint8_t> p) {
  const Lead lead = LeadOf(p[0]);
  if (lead.size == 1) return {p[0], 1};
  if (lead.size == 0 || p.size() < static_cast<std::size_t>(lead.size)) return {kReplacement, 1};
  if (p[1] < lead.lo || p[1] > lead.hi) return {kReplacement, 1};
  for (int i = 2; i < lead.size; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return {kReplacement, 1};
  }
  char32_t r = p[0] & (0xFF >> (lead.size + 1));
  for (int i = 1; i < lead.size; ++i) r = (r << 6) | (p[i] & 0x3F);
  return {r, lead.size};
}

}  // namespace

const ErrMsg& ErrUnknownCommand() {
  static const ErrMsg e = errors::Sentinel("unknown command");
  return e;
}

// ---- buffered reader ----

void Conn::Reader::Fill() {
  if (r_ > 0) {
    std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  for (int i = 0; i < kMaxEmptyReads; ++i) {
    auto [n, err] = net_->Read(std::span(buf_).subspan(w_));
    w_ += std::min(n, buf_.size() - w_);
    if (err) {
      pending_ = err;
      return;
    }
    if (n > 0) return;
  }
  pending_ = errors::Error("multiple reads gave no data and no error");
}

ErrMsg Conn::Reader::TakeErr() {
  ErrMsg err = std::move(pending_);
  pending_ = nullptr;
  return err;
}

ByteResult Conn::Reader::ReadByte() {
  while (r_ == w_) {
    if (pending_) return {0, TakeErr()};
    Fill();
  }
  return {buf_[r_++], nullptr};
}

RuneResult Conn::Reader::ReadRune() {
  while (w_ - r_ < 4 && !FullRune(std::span(buf_).subspan(r_, w_ - r_)) && !pending_ &&
         w_ - r_ < buf_.size()) {
    Fill();
  }
  if (r_ == w_) return {0, 0, TakeErr()};
  auto [r, size] = DecodeRune(std::span(buf_).subspan(r_, w_ - r_));
  r_ += static_cast<std::size_t>(size);
  return {r, size, nullptr};
}

// ---- connection ----

ConnResult DialTimeout(std::string_view network, const std::string& address,
                       std::chrono::nanoseconds timeout, std::stop_token stop) {
  if (network != "tcp") return {nullptr, errors::Errorf("dial %s: unknown network", network)};
  auto [net, err] = DialTCP(address, timeout, std::move(stop));
  if (err) return {nullptr, err};
  return {NewConn(std::move(net)), nullptr};
}

std::shared_ptr<Conn> NewConn(std::shared_ptr<NetConn> net) {
  return std::make_shared<Conn>(std::move(net));
}

Conn::Conn(std::shared_ptr<NetConn> net)
    : net_(std::move(net)), r_(std::make_unique<Reader>(net_.get())) {}

void Conn::ClearBuffer() { r_ = std::make_unique<Reader>(net_.get()); }

ErrMsg Conn::Send(std::span<const std::uint8_t> bytes) { return net_->Write(bytes).err; }

ErrMsg Conn::Answer(std::uint8_t verb, std::uint8_t option) {
  const std::uint8_t bytes[] = {kIAC, verb, option};
  return Send(bytes);
}

ErrMsg Conn::SendWindowSize() {
  const std::uint8_t size[] = {kWindowWidth >> 8, kWindowWidth & 0xFF, kWindowHeight >> 8,
                               kWindowHeight & 0xFF};
  std::vector<std::uint8_t> sb = {kIAC, kSB, kOptNAWS};
  for (std::uint8_t b : size) {
    sb.push_back(b);
    if (b == kIAC) sb.push_back(kIAC);  // a 255 among a subnegotiation's data goes out twice
  }
  sb.insert(sb.end(), {kIAC, kSE});
  // One write: a server that reads the subnegotiation in pieces may take the pieces for typed
  // input (busybox telnetd does).
  return Send(sb);
}

ErrMsg Conn::SkipSubneg() {
  for (;;) {
    auto [b, err] = r_->ReadByte();
    if (err) return err;
    if (b != kIAC) continue;
    auto [next, err2] = r_->ReadByte();
    if (err2) return err2;
    if (next == kSE) return nullptr;
  }
}

ErrMsg Conn::Cmd(std::uint8_t cmd) {
  switch (cmd) {
    case kGA:
      return nullptr;
    case kSB:
      return SkipSubneg();
    case kWILL:
    case kWONT:
    case kDO:
    case kDONT:
      break;
    default:
      return errors::Mark(errors::Errorf("unknown command: %d", cmd), ErrUnknownCommand());
  }
  auto [o, err] = r_->ReadByte();
  if (err) return err;
  switch (o) {
    case kOptEcho:
      switch (cmd) {
        case kWILL:
          return Answer(kDO, o);
        case kWONT:
          return Answer(kDONT, o);
        case kDO:
          if (cli_echo_) return nullptr;
          cli_echo_ = true;
          return Answer(kWILL, o);
        default:  // DONT
          if (!cli_echo_) return nullptr;
          cli_echo_ = false;
          return Answer(kWONT, o);
      }
    case kOptSGA: {
      // One flag for both directions: whichever side asked first, the option is in force.
      const bool on = cmd == kWILL || cmd == kDO;
      if (on == cli_suppress_go_ahead_) return nullptr;
      cli_suppress_go_ahead_ = on;
      const std::uint8_t verb = cmd == kWILL   ? kDO
                                : cmd == kWONT ? kDONT
                                : cmd == kDO   ? kWILL
                                               : kWONT;
      return Answer(verb, o);
    }
    case kOptNAWS:
      switch (cmd) {
        case kWILL:
        case kWONT:
          return Answer(kDONT, o);
        case kDO:
          if (auto e = Answer(kWILL, o)) return e;
          return SendWindowSize();
        default:
          return nullptr;
      }
    default:
      switch (cmd) {
        case kWILL:
        case kWONT:
          return Answer(kDONT, o);
        case kDO:
          return Answer(kWONT, o);
        default:
          return nullptr;
      }
  }
}

Conn::TryResult Conn::TryReadByte() {
  auto [b, err] = r_->ReadByte();
  if (err) return {0, false, err};
  if (b != kIAC) return {b, false, nullptr};
  auto [next, err2] = r_->ReadByte();
  if (err2) return {0, false, err2};
  if (next == kIAC) return {kIAC, false, nullptr};
  if (auto e = Cmd(next)) return {0, false, e};
  return {0, true, nullptr};
}

ByteResult Conn::ReadByte() {
  for (;;) {
    TryResult t = TryReadByte();
    if (t.err) return {0, t.err};
    if (!t.retry) return {t.b, nullptr};
  }
}

IOResult Conn::Read(std::span<std::uint8_t> buf) {
  std::size_t n = 0;
  while (n < buf.size()) {
    TryResult t = TryReadByte();
    if (t.err) return {n, t.err};
    if (!t.retry) buf[n++] = t.b;
    // Waits only for the first byte.
    if (n > 0 && r_->Buffered() == 0) break;
  }
  return {n, nullptr};
}

RuneResult Conn::ReadRune() {
  for (;;) {
    RuneResult rr = r_->ReadRune();
    if (rr.err) return rr;
    if (rr.r != kReplacement || rr.size != 1) return rr;
    // An invalid byte: a command, an escaped 255 or a stray byte of data.
    r_->UnreadBytes(1);
    TryResult t = TryReadByte();
    if (t.err) return {0, 0, t.err};
    if (!t.retry) return {kReplacement, 1, nullptr};
  }
}

BytesResult Conn::ReadBytes(std::uint8_t delim) {
  BytesResult out;
  for (;;) {
    auto [b, err] = ReadByte();
    if (err) return {{}, err};
    out.bytes.push_back(b);
    if (b == delim) return out;
  }
}

StringResult Conn::ReadString(std::uint8_t delim) {
  auto [bytes, err] = ReadBytes(delim);
  return {std::string(bytes.begin(), bytes.end()), err};
}

ErrMsg Conn::SkipBytes(std::uint8_t delim) {
  for (;;) {
    auto [b, err] = ReadByte();
    if (err) return err;
    if (b == delim) return nullptr;
  }
}

UntilResult Conn::ReadUntilImpl(bool keep, const std::vector<std::string>& delims) {
  if (delims.empty()) return {};
  if (std::any_of(delims.begin(), delims.end(), [](const std::string& d) { return d.empty(); })) {
    return {};
  }
  std::vector<std::size_t> pos(delims.size(), 0);
  UntilResult out;
  for (;;) {
    auto [b, err] = ReadByte();
    if (err) return {{}, 0, err};
    if (keep) out.bytes.push_back(b);
    for (std::size_t i = 0; i < delims.size(); ++i) {
      if (static_cast<std::uint8_t>(delims[i][pos[i]]) == b) {
        if (++pos[i] == delims[i].size()) {
          out.index = static_cast<int>(i);
          return out;
        }
      } else {
        pos[i] = 0;
      }
    }
  }
}

UntilResult Conn::ReadUntil(const std::vector<std::string>& delims) {
  return ReadUntilImpl(true, delims);
}
UntilResult Conn::ReadUntilIndex(const std::vector<std::string>& delims) {
  return ReadUntilImpl(true, delims);
}
ErrMsg Conn::SkipUntil(const std::vector<std::string>& delims) {
  return ReadUntilImpl(false, delims).err;
}
IndexResult Conn::SkipUntilIndex(const std::vector<std::string>& delims) {
  auto r = ReadUntilImpl(false, delims);
  return {r.index, r.err};
}

IOResult Conn::Write(std::span<const std::uint8_t> buf) {
  const bool unix_mode = unix_write_mode_.load();
  static constexpr std::uint8_t kEscapedIAC[] = {kIAC, kIAC};
  static constexpr std::uint8_t kCRLF[] = {kCR, kLF};
  std::size_t n = 0;
  while (!buf.empty()) {
    auto it = std::find_if(buf.begin(), buf.end(),
                           [&](std::uint8_t b) { return b == kIAC || (unix_mode && b == kLF); });
    const auto i = static_cast<std::size_t>(it - buf.begin());
    if (i > 0) {
      auto [k, err] = net_->Write(buf.first(i));
      n += k;
      if (err) return {n, err};
    }
    if (i == buf.size()) break;
    auto [k, err] = net_->Write(buf[i] == kLF ? std::span(kCRLF) : std::span(kEscapedIAC));
    n += k;
    if (err) return {n, err};
    buf = buf.subspan(i + 1);
  }
  return {n, nullptr};
}

IOResult Conn::Write(std::string_view text) {
  return Write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

ErrMsg Conn::SetEcho(bool on) { return Answer(on ? kDO : kDONT, kOptEcho); }

}  // namespace collector::client::connclient::telnetclient::telnet
