// A command's content made as its output is read, for outputs that are not held whole:
//
//   ContentStream run(sink);
//   while (read a piece) run.Write(piece);
//   int64_t exit_code = run.Finish();
//
// What the sink is given, piece after piece, is the content GetContentFromString(whole output,
// "") gives, and Finish answers its exit code. One difference: the content starts after the last
// start marker, and a start marker may come after some content was written. The sink is then
// told to Restart: what it was given so far is not part of the content.
//
// What is held: the line being read, and the end of the content that may still be cut (blanks
// that may end it, a part of a marker, everything from an end marker on, a part of a notice).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace collector::executor::commandcontent {

// Where a command's content goes as it is read, in order.
class ContentSink {
 public:
  virtual ~ContentSink() = default;
  // The next piece of the content.
  virtual void Write(std::string_view piece) = 0;
  // What was written so far is not part of the content; the content begins again.
  virtual void Restart() = 0;
};

// CleanLines in pieces: each line, once read to its line feed, is cleaned and passed on; the
// last line, which has none, at Finish.
class LineCleaner final : public ContentSink {
 public:
  explicit LineCleaner(ContentSink& next) : next_(next) {}
  void Write(std::string_view piece) override;
  void Restart() override;
  void Finish();

 private:
  ContentSink& next_;
  std::string line_;  // the line read so far, without its line feed
};

// Hands every piece on, and keeps a copy of the content when asked to: for what needs the whole
// of it beside the taker (a debug excerpt). A restart drops the copy.
class ContentTee final : public ContentSink {
 public:
  ContentTee(ContentSink& next, bool keep) : next_(next), keep_(keep) {}
  void Write(std::string_view piece) override {
    if (keep_) copy_.append(piece);
    next_.Write(piece);
  }
  void Restart() override {
    copy_.clear();
    next_.Restart();
  }
  const std::string& copy() const { return copy_; }

 private:
  ContentSink& next_;
  bool keep_;
  std::string copy_;
};

class ContentStream final : public ContentSink {
 public:
  explicit ContentStream(ContentSink& sink);
  ~ContentStream() override;
  ContentStream(const ContentStream&) = delete;
  ContentStream& operator=(const ContentStream&) = delete;

  // The next piece of the output.
  void Write(std::string_view piece) override;
  // The output begins again (what was written is dropped); the sink is told when it was given
  // anything.
  void Restart() override;
  // The end of the output: the last of the content goes to the sink, and the exit code comes
  // back (-1 when the output carries no end marker with a status).
  int64_t Finish();
  // The same for an output read with its standard error apart (held whole): what that adds
  // follows the content on a line of its own, as GetContentFromString(output, stderr_text)
  // gives it.
  int64_t Finish(std::string_view stderr_text);

 private:
  class Markers;
  class Notices;
  // The stages, sink side first: each writes into the one before it.
  std::unique_ptr<Notices> notices_;
  std::unique_ptr<Markers> markers_;
  LineCleaner lines_;
};

}  // namespace collector::executor::commandcontent
