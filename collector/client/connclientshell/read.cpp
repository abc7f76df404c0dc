// The reading side: ReadUntil, Expect with its pager answers, FlushingRead.

#include <algorithm>
#include <array>
#include <optional>

#include "collector/client/connclientshell/connclientshell.h"
#include "collector/client/connclientshell/internal.h"
#include "collector/config/encrypt/encrypt.h"
#include "collector/executor/commandcontent/termclean.h"
#include "collector/log/log.h"
#include "internal/tolmapi/tolmapi.h"
#include "library/chans/channel.h"
#include "library/clock/clock.h"
#include "library/stringconv/stringconv.h"

namespace collector::client::connclientshell {
namespace {

namespace errors = library::errors;
namespace log = collector::log;
namespace api = internal::tolmapi;
namespace clock = library::clock;
using collector::executor::commandcontent::CleanTerminalLine;
using collector::executor::commandcontent::IsPlainTerminalLine;

// The delimiter a device never sends (U+2404, symbol for end of transmission): a read with it
// lasts until its time limit.
constexpr std::string_view kNeverDelimiter = "\xE2\x90\x84";

// Every pager prompt is answered with one blank.
constexpr std::string_view kPagerAnswer = " ";
constexpr std::array<std::string_view, 8> kPagerPrompts = {
    "--More--",      "<--- More --->", "--MORE--",  "-- MORE --", "Press any key to continue",
    "More: <space>", "---(more",       "-- more --"};

api::Cell<Timing>& TimingCell() {
  static api::Cell<Timing> cell;
  return cell;
}

// What waiting for the next bytes gave.
enum class Next { kBytes, kQuiet, kClosed, kDeadline, kStopped };

// The shell's byte queue read in batches: what is queued is taken under one lock, up to a bound
// (and, for a read that ends at a line, up to and with its line feed, so that what follows stays
// queued for the next read); when nothing is queued, one wait for bytes, the quiet time or the
// deadline, whichever comes first. Its times are on the clock the queue waits on, the clock of
// the connection's runtime.
class ByteSource {
 public:
  ByteSource(connclient::ReadChan ch, std::stop_token stop, bool by_line)
      : ch_(std::move(ch)),
        clk_(ch_.Clock()),
        stop_(std::move(stop)),
        last_(by_line ? std::optional<std::uint8_t>('\n') : std::nullopt) {}

  clock::SteadyTime Now() { return clk_.Steady(); }

  // With kBytes, out holds the bytes, valid until the next call.
  Next Get(std::optional<clock::SteadyTime> deadline, clock::Duration quiet,
           std::string_view& out) {
    // Queued bytes: the deadline and the stop request are looked at every so often, so that an
    // endless stream still ends.
    if (taken_ < kCheckEvery || !Due(deadline)) {
      if (taken_ >= kCheckEvery) taken_ = 0;
      const library::chans::Batch b = ch_.TryReceiveSome(buf_, last_);
      if (b) return Took(b.count, out);
      if (b.status == library::chans::Status::kClosed) return Next::kClosed;
    }
    taken_ = 0;
    if (stop_.stop_requested()) return Next::kStopped;
    clock::Duration wait = quiet;
    bool until_deadline = false;
    if (deadline) {
      const clock::Duration left = *deadline - Now();
      if (left <= clock::Duration::zero()) return Next::kDeadline;
      if (left <= quiet) {
        wait = left;
        until_deadline = true;
      }
    }
    const library::chans::Batch b = ch_.ReceiveSomeFor(buf_, wait, last_, stop_);
    switch (b.status) {
      case library::chans::Status::kOk:
        return Took(b.count, out);
      case library::chans::Status::kClosed:
        return Next::kClosed;
      case library::chans::Status::kStopped:
        return Next::kStopped;
      default:
        return until_deadline ? Next::kDeadline : Next::kQuiet;
    }
  }

 private:
  static constexpr std::size_t kCheckEvery = 512;

  Next Took(std::size_t n, std::string_view& out) {
    taken_ += n;
    out = std::string_view(reinterpret_cast<const char*>(buf_.data()), n);
    return Next::kBytes;
  }

  bool Due(const std::optional<clock::SteadyTime>& deadline) {
    return stop_.stop_requested() || (deadline && Now() >= *deadline);
  }

  connclient::ReadChan ch_;
  clock::Clock& clk_;
  std::stop_token stop_;
  const std::optional<std::uint8_t> last_;
  std::array<std::uint8_t, 4096> buf_;
  std::size_t taken_ = 0;  // bytes taken since the deadline was last looked at
};

// Appends bytes of the terminal to a line within max bytes, its carriage returns left out; the
// line feed that ends it is kept whatever the bound. The bytes that do not fit are counted.
void AppendToLine(std::string& line, std::string_view bytes, std::size_t max,
                  std::size_t& dropped) {
  for (std::size_t cr; !bytes.empty(); bytes.remove_prefix(cr + 1)) {
    cr = bytes.find('\r');
    std::string_view part = bytes.substr(0, cr);
    const bool lf = !part.empty() && part.back() == '\n';
    if (lf) part.remove_suffix(1);
    const std::size_t room = line.size() < max ? max - line.size() : 0;
    line.append(part.substr(0, room));
    if (part.size() > room) dropped += part.size() - room;
    if (lf) line.push_back('\n');
    if (cr == std::string_view::npos) break;
  }
}

// Where the escape sequences of a terminal's output open and end: an escape opens one; a control
// sequence ("ESC [") ends with a byte from 0x40 to 0x7E, any other with the byte after the escape.
class EscapeState {
 public:
  bool open() const { return open_; }

  void Feed(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (!open_) {
        // Nothing but an escape changes the state: skip to the next one.
        i = bytes.find('\x1B', i);
        if (i == std::string_view::npos) return;
        open_ = first_ = true;
        csi_ = false;
        continue;
      }
      const auto b = static_cast<std::uint8_t>(bytes[i]);
      if (b == '\r') continue;
      if (first_) {
        first_ = false;
        if (b == '[') {
          csi_ = true;
        } else {
          open_ = false;
        }
      } else if (csi_ && b >= 0x40 && b <= 0x7E) {
        open_ = false;
      }
    }
  }

 private:
  bool open_ = false, first_ = false, csi_ = false;
};

// One line of terminal output as it shows: escape sequences and in-place edits applied; a line
// feed at its end kept.
std::string CleanLine(std::string_view line) {
  const bool lf = !line.empty() && line.back() == '\n';
  std::string_view body = lf ? line.substr(0, line.size() - 1) : line;
  std::string out = IsPlainTerminalLine(body) ? std::string(body) : CleanTerminalLine(body);
  if (lf) out.push_back('\n');
  return out;
}

// The first line a device prints after a pager prompt was answered, as the terminal shows it: it
// starts on the pager prompt's line, so the sequence that erases the prompt wipes it out. A prompt
// the device did not erase is left out too.
std::string CleanAfter(std::string_view pager_line, std::string_view line) {
  if (pager_line.empty()) return CleanLine(line);
  std::string joined(pager_line);
  joined += line;
  std::string cleaned = CleanLine(joined);
  if (cleaned.starts_with(pager_line)) cleaned.erase(0, pager_line.size());
  return cleaned;
}

bool Matches(std::string_view cleaned, std::string_view delimiter, bool match_start) {
  if (match_start) {
    return library::stringconv::TrimSpace(cleaned).starts_with(delimiter);
  }
  return cleaned.find(delimiter) != std::string_view::npos;
}

// The error of a read of a closed shell.
ErrMsg ConnectionClosed() { return errors::UIError("connection closed"); }

// Appends the read to the context's raw transcript, its secrets masked.
void AppendRaw(const Context& ctx, std::string_view output) {
  auto raw = api::GetRaw(ctx);
  if (!raw || output.empty()) return;
  std::string masked = log::Mask(ctx, output);
  raw->Update([&](std::string& s) { s += masked; });
}

}  // namespace

Timing GetTiming() { return TimingCell().Get(); }
void SetTiming(const Timing& timing) { TimingCell().Set(timing); }
void ResetTiming() { SetTiming(Timing{}); }

const std::vector<std::string>& PagerDelimiters() {
  static const std::vector<std::string> list(kPagerPrompts.begin(), kPagerPrompts.end());
  return list;
}

std::pair<bool, std::string> IsPagerDelimiter(std::string_view last_line) {
  if (last_line.empty()) return {false, ""};
  for (std::string_view pager : kPagerPrompts) {
    if (last_line.find(pager) != std::string_view::npos) return {true, std::string(kPagerAnswer)};
  }
  return {false, ""};
}

namespace detail {

void AppendCapped(std::string& out, std::string_view text, std::size_t max, std::size_t& dropped) {
  const std::size_t room = out.size() < max ? max - out.size() : 0;
  if (text.size() <= room) {
    out.append(text);
    return;
  }
  out.append(text.substr(0, room));
  dropped += text.size() - room;
}

void WarnDropped(const Context& ctx, std::size_t dropped, std::size_t max) {
  if (dropped == 0) return;
  log::Warnf(ctx, "shell output longer than %v bytes: %v bytes dropped", max, dropped);
}

std::size_t OutputPass::Passable(std::string_view output) const {
  // The read keeps its output from the start of a line on: the shortest such end whose text,
  // trimmed, is at least keep bytes long. Its trimmed text ends where the output's does and
  // begins in the first line that holds any, so one walk back over the lines finds it.
  const std::string_view all = library::stringconv::TrimSpace(output);
  if (all.size() < keep_) return 0;
  const std::size_t end = static_cast<std::size_t>(all.data() - output.data()) + all.size();
  std::size_t text = end;  // where the text of the end from the current line on begins
  for (std::size_t pos = output.size(); pos > 0;) {
    const std::size_t lf = output.rfind('\n', pos - 1);
    const std::size_t start = lf == std::string_view::npos ? 0 : lf + 1;
    const std::string_view line = library::stringconv::TrimSpace(output.substr(start, pos - start));
    if (!line.empty()) text = static_cast<std::size_t>(line.data() - output.data());
    if (end - text >= keep_) return start;
    if (lf == std::string_view::npos) return 0;
    pos = lf;
  }
  return 0;
}

void OutputPass::Write(std::string_view text) {
  if (text.empty()) return;
  passed_ = true;
  const std::size_t room = kept_ < max_ ? max_ - kept_ : 0;
  const std::string_view part = text.substr(0, room);
  dropped_ += text.size() - part.size();
  if (part.empty()) return;
  kept_ += part.size();
  excerpt_.Write(part);
  seen_.Write(part);
}

}  // namespace detail

ExpectResult ReadUntil(const Context& ctx, ConnClientShell& shell, std::chrono::nanoseconds timeout,
                       bool match_start, const std::vector<std::string>& delimiters) {
  return detail::ReadUntilAfter(ctx, shell, timeout, match_start, delimiters, "");
}

namespace detail {

ExpectResult ReadUntilAfter(const Context& ctx, ConnClientShell& shell,
                            std::chrono::nanoseconds timeout, bool match_start,
                            const std::vector<std::string>& delimiters, std::string_view pager_line,
                            OutputPass* pass) {
  ExpectResult r;
  if (shell.IsClosed()) {
    r.err = ConnectionClosed();
    return r;
  }
  const Context sctx = detail::WithShellSecrets(ctx, shell);
  const Timing timing = GetTiming();
  std::vector<std::string_view> delims;
  for (const auto& d : delimiters) {
    if (!d.empty()) delims.push_back(d);
  }
  if (delims.empty()) delims.push_back(kNeverDelimiter);

  ByteSource source(shell.GetReadChan(), ctx.StopToken(), true);
  const clock::SteadyTime deadline = source.Now() + timeout;
  std::string& output = r.output;
  std::string line;
  std::size_t checked = 0;  // the length of the partial line when it was last checked
  std::size_t dropped = 0;
  EscapeState esc;
  bool matched = false;
  // The lines passed on, for the transcript: it is masked whole, and holds what the read would
  // have kept.
  const bool raw = pass != nullptr && api::GetRaw(ctx) != nullptr;
  std::string raw_passed;
  std::size_t raw_dropped = 0;

  // Checks the current line; true when a delimiter matched.
  std::string cleaned_line;
  auto check = [&]() {
    // A plain line shows as it is.
    const std::string_view body =
        std::string_view(line).substr(0, line.size() - (line.ends_with('\n') ? 1 : 0));
    std::string_view cleaned = line;
    if (!pager_line.empty() || !IsPlainTerminalLine(body)) {
      cleaned_line = CleanAfter(pager_line, line);
      cleaned = cleaned_line;
    }
    for (std::string_view d : delims) {
      if (Matches(cleaned, d, match_start)) {
        log::Debugf(sctx, "matched delim:%v", d);
        detail::AppendCapped(output, cleaned, timing.max_output, dropped);
        line.clear();
        return true;
      }
    }
    if (!line.empty() && line.back() == '\n') {
      detail::AppendCapped(output, cleaned, timing.max_output, dropped);
      // A blank line changes nothing of what the read may pass on.
      if (pass != nullptr && !library::stringconv::TrimSpace(cleaned).empty()) {
        if (const std::size_t n = pass->Passable(output); n > 0) {
          if (raw) {
            detail::AppendCapped(raw_passed, std::string_view(output).substr(0, n),
                                 timing.max_output, raw_dropped);
          }
          pass->Write(std::string_view(output).substr(0, n));
          output.erase(0, n);
        }
      }
      line.clear();
      checked = 0;
      pager_line = {};
    } else {
      checked = line.size();
    }
    return false;
  };

  for (bool done = false; !done;) {
    std::string_view bytes;
    switch (source.Get(deadline, timing.line_quiet, bytes)) {
      case Next::kBytes:
        // A batch holds at most one line feed, at its end: each line is checked as it ends.
        while (!bytes.empty() && !done) {
          const std::size_t lf = bytes.find('\n');
          const std::string_view part = bytes.substr(0, lf == std::string_view::npos ? lf : lf + 1);
          bytes.remove_prefix(part.size());
          AppendToLine(line, part, timing.max_output, dropped);
          esc.Feed(part);
          if (part.back() == '\n' && check()) matched = done = true;
        }
        break;
      case Next::kQuiet:
        if (!esc.open() && line.size() > checked) {
          if (check()) matched = done = true;
        } else if (shell.IsClosed()) {
          r.err = ConnectionClosed();
          done = true;
        }
        break;
      case Next::kClosed:
        done = true;
        break;
      case Next::kDeadline:
        log::Debugf(sctx, "ReadUntil timeout hit (%v)\n", timeout);
        r.timedout = true;
        done = true;
        break;
      case Next::kStopped:
        // The request was cancelled or ran out of time.
        if (errors::Is(ctx.Err(), api::ErrDeadlineExceeded())) {
          r.timedout = true;
        } else {
          r.err = errors::Error(ctx.Err());
        }
        done = true;
        break;
    }
  }
  if (!matched && !line.empty() && !esc.open()) {
    detail::AppendCapped(output, CleanAfter(pager_line, line), timing.max_output, dropped);
  }
  detail::WarnDropped(sctx, dropped, timing.max_output);
  r.dropped = dropped;
  if (raw_passed.empty()) {
    AppendRaw(sctx, output);
  } else {
    detail::AppendCapped(raw_passed, output, timing.max_output, raw_dropped);
    AppendRaw(sctx, raw_passed);
  }
  return r;
}

}  // namespace detail

ExpectResult Expect(const Context& ctx, ConnClientShell& shell, std::chrono::nanoseconds timeout,
                    bool match_start, const std::vector<std::string>& delimiters) {
  return detail::ExpectPieces(ctx, shell, timeout, match_start, delimiters, nullptr);
}

namespace detail {

ExpectResult ExpectPieces(const Context& ctx, ConnClientShell& shell,
                          std::chrono::nanoseconds timeout, bool match_start,
                          const std::vector<std::string>& delimiters, OutputPass* pass) {
  std::vector<std::string> delims = delimiters;
  if (delims.empty()) delims.emplace_back(kNeverDelimiter);
  const auto device = shell.GetDevice();
  const bool pager =
      shell.GetConnType() == connclient::kConnTypeShell &&
      !(device && device->DeviceType == internal::messagetypes::device::kDeviceTypeServerOS);
  if (pager) delims.insert(delims.end(), PagerDelimiters().begin(), PagerDelimiters().end());

  const Context sctx = detail::WithShellSecrets(ctx, shell);
  std::size_t before = pass != nullptr ? pass->written() : 0;
  ExpectResult read = detail::ReadUntilAfter(sctx, shell, timeout, match_start, delims, "", pass);
  log::Debugf(sctx, "ReadUntil err:%v", read.err);
  if (read.err) return {"", read.timedout, read.err};
  if (!pager) return read;

  const std::size_t max = GetTiming().max_output;
  std::size_t dropped = read.dropped;
  ExpectResult result;
  while (true) {
    const std::string& out = read.output;
    const auto lf = out.rfind('\n');
    // A read that passed lines on kept its output from the start of a line.
    const bool line_start = pass != nullptr && pass->written() != before;
    if ((lf == std::string::npos && !line_start) ||
        (lf != std::string::npos && lf + 1 == out.size()))
      break;
    const std::size_t from = lf == std::string::npos ? 0 : lf + 1;
    const std::string last = out.substr(from);
    log::Debugf(sctx, "checking pagination - connType:%v lastline:%v", shell.GetConnType(), last);
    auto [is_pager, answer] = IsPagerDelimiter(last);
    if (!is_pager) break;
    log::Debugf(sctx, "found pager prompt:%v, sending:'%v'", library::stringconv::TrimSpace(last),
                answer);
    if (auto err = shell.Send(sctx, answer)) {
      log::Warnf(sctx, "error answering pager prompt: %v", err);
    }
    if (pass != nullptr) {
      pass->Write(std::string_view(out).substr(0, from));
      before = pass->written();
    } else {
      detail::AppendCapped(result.output, std::string_view(out).substr(0, from), max, dropped);
    }
    read = detail::ReadUntilAfter(sctx, shell, timeout, match_start, delims, last, pass);
    dropped += read.dropped;
    if (read.err) {
      result.err = read.err;
      result.timedout = read.timedout;
      result.dropped = dropped;
      detail::WarnDropped(sctx, dropped, max);
      return result;
    }
    if (read.timedout) break;
  }
  detail::AppendCapped(result.output, read.output, max, dropped);
  result.timedout = read.timedout;
  result.dropped = dropped;
  detail::WarnDropped(sctx, dropped, max);
  return result;
}

}  // namespace detail

FlushResult FlushingRead(const Context& ctx, ConnClientShell& shell) {
  FlushResult r;
  if (shell.IsClosed()) {
    r.err = ConnectionClosed();
    return r;
  }
  const Context sctx = detail::WithShellSecrets(ctx, shell);
  const Timing timing = GetTiming();
  // It reads to a pause: nothing it takes is left for another read.
  ByteSource source(shell.GetReadChan(), ctx.StopToken(), false);
  const clock::SteadyTime limit = source.Now() + timing.flush_limit;
  const bool shell_type = shell.GetConnType() == connclient::kConnTypeShell;
  std::vector<std::string> lines;
  std::size_t kept = 0, dropped = 0;
  bool ended = false;      // the queue closed, the bound passed or the request ended
  std::string pager_line;  // the pager prompt just answered
  while (!ended) {
    std::string pass;
    std::string_view bytes;
    for (bool quiet = false; !quiet && !ended;) {
      switch (source.Get(limit, timing.flush_quiet, bytes)) {
        case Next::kBytes:
          // Within the bound, carriage returns left out.
          for (std::size_t cr; !bytes.empty(); bytes.remove_prefix(cr + 1)) {
            cr = bytes.find('\r');
            const std::string_view part = bytes.substr(0, cr);
            const std::size_t held = kept + pass.size();
            const std::size_t room = held < timing.max_output ? timing.max_output - held : 0;
            pass.append(part.substr(0, room));
            if (part.size() > room) dropped += part.size() - room;
            if (cr == std::string_view::npos) break;
          }
          break;
        case Next::kQuiet:
          quiet = true;
          break;
        case Next::kDeadline:
          log::Warnf(sctx, "device output did not pause within %v; flushing read ended",
                     timing.flush_limit);
          ended = true;
          break;
        case Next::kClosed:
        case Next::kStopped:
          ended = true;
          break;
      }
    }
    if (pass.empty()) break;
    kept += pass.size();
    for (std::size_t from = 0;;) {
      const auto lf = pass.find('\n', from);
      lines.push_back(CleanAfter(from == 0 ? std::string_view(pager_line) : std::string_view(),
                                 std::string_view(pass).substr(from, lf - from)));
      if (lf == std::string::npos) break;
      from = lf + 1;
    }
    if (!shell_type) break;
    auto last = std::find_if(lines.rbegin(), lines.rend(), [](const std::string& l) {
      return !library::stringconv::TrimSpace(l).empty();
    });
    if (last == lines.rend()) break;
    log::Debugf(sctx, "lastline:%+v", *last);
    auto [is_pager, answer] = IsPagerDelimiter(*last);
    if (!is_pager) break;
    log::Debugf(sctx, "found pager prompt:%v, sending:'%v'", *last, answer);
    pager_line = *last;
    lines.erase(std::prev(last.base()), lines.end());
    if (auto err = shell.Send(sctx, answer)) {
      log::Warnf(sctx, "error answering pager prompt: %v", err);
    }
  }
  detail::WarnDropped(sctx, dropped, timing.max_output);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) r.output.push_back('\n');
    r.output += lines[i];
  }
  return r;
}

}  // namespace collector::client::connclientshell
