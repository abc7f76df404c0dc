#include "collector/executor/commandcontent/contentstream.h"

#include "collector/executor/commandcontent/commandcontent.h"
#include "collector/executor/commandcontent/markers.h"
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
