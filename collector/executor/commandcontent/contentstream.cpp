#include "collector/executor/commandcontent/contentstream.h"

#include <algorithm>
#include <cstring>

#include "collector/executor/commandcontent/commandcontent.h"
#include "collector/executor/commandcontent/markers.h"
#include "library/format/format.h"
#include "library/stringconv/find.h"
#include "library/stringconv/integer.h"
#include "library/stringconv/stringconv.h"

namespace collector::executor::commandcontent {

namespace {

using namespace detail;  // NOLINT: the package's own helpers
using library::stringconv::DecodeRune;
using library::stringconv::IsSpace;

constexpr std::size_t kNpos = std::string_view::npos;
// The most bytes of a marker that can stand at the end of what was read with the rest to come.
constexpr std::size_t kMarkerPart = std::max(kStartMarker.size(), kEndMarker.size()) - 1;
// The longest UTF-8 character: a character read whole needs this many bytes ahead of it.
constexpr std::size_t kRuneMax = 4;

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Where the white space that begins s ends (the rule of TrimSpace).
std::size_t LeadingSpaceEnd(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    const auto r = DecodeRune(s, b);
    if (!IsSpace(r.c)) break;
    b += r.len;
  }
  return b;
}

// Where the white space that ends s begins (the rule of TrimSpace, from the start of s).
std::size_t TrailingSpaceStart(std::string_view s) {
  std::size_t e = s.size();
  while (e > 0) {
    std::size_t start = e - 1;
    while (start > 0 && e - start < kRuneMax && IsContinuation(s[start])) --start;
    const auto r = DecodeRune(s, start);
    if (start + r.len != e || !IsSpace(r.c)) break;
    e = start;
  }
  return e;
}

// The last occurrence of marker that begins at or after from.
std::size_t FindLastFrom(std::string_view s, std::string_view marker, std::size_t from) {
  if (from > s.size()) return kNpos;
  const std::size_t at = FindLast(s.substr(from), marker);
  return at == kNpos ? kNpos : from + at;
}

}  // namespace

// ---- lines

void LineCleaner::Write(std::string_view piece) {
  const std::size_t last = piece.rfind('\n');
  if (last == kNpos) {
    line_.append(piece);
    return;
  }
  std::string_view whole = piece.substr(0, last + 1);
  if (!line_.empty()) {
    // The line begun in an earlier piece ends at the first line feed of this one.
    const std::size_t first = whole.find('\n');
    line_.append(whole.substr(0, first + 1));
    next_.Write(CleanLines(line_));
    line_.clear();
    whole.remove_prefix(first + 1);
  }
  // CleanLines of text that ends with a line feed is its cleaned lines, each with its line
  // feed: the whole lines of a piece are cleaned as one text.
  if (!whole.empty()) next_.Write(CleanLines(whole));
  line_.assign(piece.substr(last + 1));
}

void LineCleaner::Restart() {
  line_.clear();
  next_.Restart();
}

void LineCleaner::Finish() {
  if (!line_.empty()) next_.Write(CleanLines(line_));
  line_.clear();
}

// ---- markers: the content between the last start marker and the last end marker after it,
// trimmed

class ContentStream::Markers final : public ContentSink {
 public:
  explicit Markers(ContentSink& next) : next_(next) {}

  void Write(std::string_view piece) override {
    // A marker that begins in what was read before ends in this piece.
    std::size_t scan = held_.size() > kMarkerPart ? held_.size() - kMarkerPart : 0;
    held_.append(piece);
    if (const std::size_t start = FindLastFrom(held_, kStartMarker, scan); start != kNpos) {
      held_.erase(0, start + kStartMarker.size());
      Begin();
      scan = 0;
    }
    if (const std::size_t end = FindLastFrom(held_, kEndMarker, scan); end != kNpos) end_ = end;
    Pass(false);
  }

  void Restart() override {
    held_.clear();
    Begin();
  }

  // Something of the content was passed on.
  bool wrote() const { return wrote_; }

  int64_t Finish() {
    Pass(true);
    int64_t code = -1;
    if (end_ != kNpos) {
      const std::size_t from = end_ + kEndMarker.size();
      const std::size_t term = FindMarker(held_, kTerminator, from);
      if (term != kNpos) {
        code = library::stringconv::TryParseInt64(std::string_view(held_).substr(from, term - from))
                   .value_or(0);
      }
    }
    held_.clear();
    end_ = kNpos;
    return code;
  }

 private:
  // The content begins again after a start marker.
  void Begin() {
    end_ = kNpos;
    leading_ = true;
    if (wrote_) next_.Restart();
    wrote_ = false;
  }

  // Passes on what is sure to be content; at the end, all of it.
  void Pass(bool last) {
    if (leading_) {
      const std::size_t b = LeadingSpaceEnd(held_);
      held_.erase(0, b);
      if (end_ != kNpos) end_ -= b;
      // The character that ends the blanks is read whole once enough follows it.
      if (!last && held_.size() < kRuneMax) return;
      leading_ = false;
    }
    std::size_t limit = held_.size();
    if (end_ != kNpos) {
      limit = end_;
    } else if (!last) {
      // A part of a marker may end what was read; a character may be cut where the limit falls.
      limit = limit > kMarkerPart ? limit - kMarkerPart : 0;
      while (limit > 0 && IsContinuation(held_[limit])) --limit;
    }
    const std::size_t n = TrailingSpaceStart(std::string_view(held_).substr(0, limit));
    if (n == 0) return;
    next_.Write(std::string_view(held_).substr(0, n));
    wrote_ = true;
    held_.erase(0, n);
    if (end_ != kNpos) end_ -= n;
  }

  ContentSink& next_;
  std::string held_;         // read and not passed on
  std::size_t end_ = kNpos;  // the last end marker in held_
  bool leading_ = true;      // the blanks that begin the content are still being dropped
  bool wrote_ = false;       // something was passed on since the content began
};

// ---- notices: the home-directory notice that begins the content, the terminal-size notices

class ContentStream::Notices final : public ContentSink {
 public:
  explicit Notices(ContentSink& next) : next_(next) {}

  void Write(std::string_view piece) override {
    if (state_ == State::kHead) {
      head_.append(piece);
      if (head_.size() < kCouldNotChdir.size()) return;
      std::string head = std::move(head_);
      head_.clear();
      if (head.starts_with(kCouldNotChdir)) {
        state_ = State::kNoticeLine;
        Write(head);
      } else {
        state_ = State::kBody;
        Resize(head);
      }
      return;
    }
    if (state_ == State::kNoticeLine) {
      const std::size_t nl = piece.find('\n');
      if (nl == kNpos) return;
      state_ = State::kBody;
      piece.remove_prefix(nl + 1);
    }
    Resize(piece);
  }

  void Restart() override {
    state_ = State::kHead;
    head_.clear();
    tail_.clear();
    next_.Restart();
  }

  void Finish() {
    if (state_ == State::kHead) Resize(head_);
    if (!tail_.empty()) next_.Write(tail_);
    head_.clear();
    tail_.clear();
  }

 private:
  enum class State { kHead, kNoticeLine, kBody };

  // Drops every terminal-size notice: a notice may begin in the last bytes read, which are held.
  void Resize(std::string_view piece) {
    tail_.append(piece);
    std::string_view rest(tail_);
    for (std::size_t at; (at = FindMarker(rest, kFailedResize)) != kNpos;) {
      if (at > 0) next_.Write(rest.substr(0, at));
      rest.remove_prefix(at + kFailedResize.size());
    }
    const std::size_t keep = std::min(rest.size(), kFailedResize.size() - 1);
    if (rest.size() > keep) next_.Write(rest.substr(0, rest.size() - keep));
    tail_.erase(0, tail_.size() - keep);
  }

  ContentSink& next_;
  State state_ = State::kHead;
  std::string head_;  // the start of the content, until it shows whether the notice begins it
  std::string tail_;  // read and not passed on: the last bytes, where a notice may begin
};

// ---- a text seen in the content

void TextSeen::Write(std::string_view piece) {
  if (!found_) {
    const std::size_t part = text_.size() - 1;
    // A text begun in the end held ends in this piece.
    std::string seam = tail_;
    seam.append(piece.substr(0, std::min(piece.size(), part)));
    found_ = seam.find(text_) != kNpos || piece.find(text_) != kNpos;
    if (piece.size() >= part) {
      tail_.assign(piece.substr(piece.size() - part));
    } else {
      tail_.append(piece);
      if (tail_.size() > part) tail_.erase(0, tail_.size() - part);
    }
  }
  next_.Write(piece);
}

// ---- the content read at a terminal

std::string CutTerminalContent(std::string content, std::string_view command_line,
                               std::string_view base_prompt, bool drop_last_line,
                               const std::vector<std::string>& prompts) {
  if (drop_last_line) {
    if (auto lf = content.rfind('\n'); lf != kNpos) content.resize(lf);
  }
  for (const auto& prompt : prompts) {
    if (content == prompt) {
      content.clear();
      break;
    }
  }
  content = std::string(library::stringconv::TrimSpace(content));
  if (auto lf = content.find('\n'); lf != kNpos && lf > 0) {
    const std::string_view first = std::string_view(content).substr(0, lf);
    if (first.find(command_line) != kNpos ||
        (!base_prompt.empty() && first.find(base_prompt) != kNpos)) {
      content.erase(0, lf + 1);
    }
  }
  return content;
}

bool TerminalContent::DecideHead() {
  // The first line stays in the content, or goes, once text and a line break follow it: the
  // final content then holds a line break after it whatever its end loses.
  const std::string_view h(held_);
  const std::size_t begin = LeadingSpaceEnd(h);
  const std::size_t lf = h.find('\n', begin);
  if (lf == kNpos) return false;
  const std::size_t text = lf + 1 + LeadingSpaceEnd(h.substr(lf + 1));
  if (text >= h.size() || h.find('\n', text) == kNpos) return false;
  const std::string_view first = h.substr(begin, lf - begin);
  const bool echo = first.find(command_line_) != kNpos ||
                    (!base_prompt_.empty() && first.find(base_prompt_) != kNpos);
  held_.erase(0, echo ? lf + 1 : begin);
  return true;
}

// Passes on what comes before the blanks that precede the last line break: the end that
// Finish may cut stays.
void TerminalContent::Pass() {
  const std::size_t last = held_.rfind('\n');
  if (last == kNpos) return;
  const std::size_t n = TrailingSpaceStart(std::string_view(held_).substr(0, last));
  if (n == 0) return;
  next_.Write(std::string_view(held_).substr(0, n));
  held_.erase(0, n);
}

void TerminalContent::Write(std::string_view piece) {
  held_.append(piece);
  // Without a new line break, neither the head nor what may be passed has changed.
  if (piece.find('\n') == kNpos) return;
  if (!head_done_) {
    if (!DecideHead()) return;
    head_done_ = true;
  }
  Pass();
}

void TerminalContent::Restart() {
  held_.clear();
  head_done_ = false;
  next_.Restart();
}

void TerminalContent::Finish(bool as_read, bool drop_last_line,
                             const std::vector<std::string>& prompts) {
  if (as_read) {
    if (!held_.empty()) next_.Write(held_);
  } else if (!head_done_) {
    const std::string content =
        CutTerminalContent(std::move(held_), command_line_, base_prompt_, drop_last_line, prompts);
    if (!content.empty()) next_.Write(content);
  } else {
    // What is held begins after text and holds the last line break.
    std::string_view rest(held_);
    if (drop_last_line) rest = rest.substr(0, rest.rfind('\n'));
    rest = rest.substr(0, TrailingSpaceStart(rest));
    if (!rest.empty()) next_.Write(rest);
  }
  held_.clear();
  head_done_ = false;
}

// ---- the log excerpt

namespace {

// The excerpt's first lines, and the last lines it shows past that many.
constexpr std::size_t kExcerptLines = 10;
constexpr std::size_t kWholeBelow = 22;

}  // namespace

void LogExcerpt::Write(std::string_view piece) {
  size_ += piece.size();
  // The head: every line while the output may be shown whole.
  while (breaks_ < kWholeBelow - 1 && !piece.empty()) {
    const std::size_t lf = piece.find('\n');
    const std::size_t n = lf == kNpos ? piece.size() : lf + 1;
    head_.append(piece.substr(0, n));
    if (lf != kNpos) ++breaks_;
    piece.remove_prefix(n);
  }
  if (piece.empty()) return;
  // The tail: from the start of the last lines; a piece that holds all of them replaces it.
  std::size_t at = piece.size();
  std::size_t found = 0;
  while (found < kExcerptLines && at > 0) {
    const std::size_t hit = library::stringconv::FindLastByte(piece.substr(0, at), '\n');
    if (hit == std::string_view::npos) break;
    at = hit;
    ++found;
  }
  std::size_t breaks = static_cast<std::size_t>(std::count(piece.begin(), piece.end(), '\n'));
  breaks_ += breaks;
  if (found == kExcerptLines) {
    tail_.assign(piece.substr(at + 1));
    tail_breaks_ = kExcerptLines - 1;
    tail_cut_ = true;
    return;
  }
  tail_.append(piece);
  tail_breaks_ += breaks;
  if (tail_breaks_ >= 2 * kExcerptLines) {
    // Keeps the last lines only: from after the line feed that begins them.
    std::size_t from = 0;
    for (std::size_t drop = tail_breaks_ - (kExcerptLines - 1); drop > 0; --drop) {
      from = tail_.find('\n', from) + 1;
    }
    tail_.erase(0, from);
    tail_breaks_ = kExcerptLines - 1;
    tail_cut_ = true;
  }
}

std::string LogExcerpt::Text(std::string_view label) const {
  namespace format = library::format;
  if (size_ == 0) return format::Sprintf("begin %v (lines=0) - empty, skipping\n", label);
  const std::size_t lines = breaks_ + 1;
  std::string out = format::Sprintf("\n-------- begin %v (lines=%v)\n", label, lines);
  if (lines < kWholeBelow) {
    out.append(head_);
    if (!head_.ends_with('\n')) out.push_back('\n');
  } else {
    std::string_view head(head_);
    for (std::size_t i = 0; i < kExcerptLines; ++i) {
      const std::size_t lf = head.find('\n');
      out.append(head.substr(0, lf)).push_back('\n');
      head.remove_prefix(lf + 1);
    }
    out.append("...\n");
    // The last lines: in the tail once it was cut, else in what follows the head's first lines.
    std::string last = tail_cut_ ? tail_ : std::string(head) + tail_;
    std::string_view rest(last);
    std::size_t skip =
        static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '\n')) - (kExcerptLines - 1);
    for (; skip > 0; --skip) rest.remove_prefix(rest.find('\n') + 1);
    for (std::size_t i = 0; i < kExcerptLines; ++i) {
      const std::size_t lf = rest.find('\n');
      out.append(rest.substr(0, lf)).push_back('\n');
      if (lf == kNpos) break;
      rest.remove_prefix(lf + 1);
    }
  }
  out.append(format::Sprintf("^^^^^^^^ end %v", label));
  return out;
}

// ---- the stream

ContentStream::ContentStream(ContentSink& sink)
    : notices_(std::make_unique<Notices>(sink)),
      markers_(std::make_unique<Markers>(*notices_)),
      lines_(*markers_) {}

ContentStream::~ContentStream() = default;

void ContentStream::Write(std::string_view piece) { lines_.Write(piece); }

void ContentStream::Restart() { lines_.Restart(); }

int64_t ContentStream::Finish() { return Finish({}); }

int64_t ContentStream::Finish(std::string_view stderr_text) {
  lines_.Finish();
  const int64_t code = markers_->Finish();
  if (!stderr_text.empty()) {
    if (markers_->wrote()) notices_->Write("\n");
    notices_->Write(ErrorContent(stderr_text));
  }
  notices_->Finish();
  return code;
}

}  // namespace collector::executor::commandcontent
