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
#include <vector>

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

// Hands every piece on, and notes whether a text occurs in the content, also across two pieces.
// A restart forgets it.
class TextSeen final : public ContentSink {
 public:
  // text: not empty; it must outlive the sink.
  TextSeen(ContentSink& next, std::string_view text) : next_(next), text_(text) {}
  void Write(std::string_view piece) override;
  void Restart() override {
    found_ = false;
    tail_.clear();
    next_.Restart();
  }
  bool found() const { return found_; }

 private:
  ContentSink& next_;
  std::string_view text_;
  bool found_ = false;
  std::string tail_;  // the last bytes, where the text may begin
};

// The content of a command read at an interactive terminal cut as CutTerminalContent cuts it, as
// it is read: the blanks that begin it, and its first line when that line is the echo of the
// command line or shows the prompt; at Finish, its last line when that is the prompt that came
// back, and the blanks that end it.
//
// What is held: the start of the content until its first line is known to stay or to go (the
// first line break after some text, and more text and a line break after that), and the end of
// the content from the blanks before its last line break on.
class TerminalContent final : public ContentSink {
 public:
  TerminalContent(ContentSink& next, std::string command_line, std::string base_prompt)
      : next_(next), command_line_(std::move(command_line)), base_prompt_(std::move(base_prompt)) {}
  void Write(std::string_view piece) override;
  void Restart() override;
  // The end of the content. as_read: what is held goes on as it is (a command that did not come
  // back to its prompt); otherwise drop_last_line and prompts as CutTerminalContent takes them.
  void Finish(bool as_read, bool drop_last_line, const std::vector<std::string>& prompts);

 private:
  // Whether the first line is known to be part of the final content or not, and if so drops
  // what goes (the first line or the blanks before it).
  bool DecideHead();
  void Pass();

  ContentSink& next_;
  std::string command_line_;
  std::string base_prompt_;
  std::string held_;
  bool head_done_ = false;
};

// The content of a command read at an interactive terminal, from what GetContentFromString cut
// out of the output: without its last line when drop_last_line (the prompt that came back),
// empty when it is one of the prompts, trimmed, and without its first line when that line holds
// the command line or the base prompt (the echo of what was typed) and more lines follow.
std::string CutTerminalContent(std::string content, std::string_view command_line,
                               std::string_view base_prompt, bool drop_last_line,
                               const std::vector<std::string>& prompts);

// GenerateLogOutput of an output read in pieces: what it needs of the output is kept (its
// first 21 lines, then its last 10 and the count).
class LogExcerpt {
 public:
  void Write(std::string_view piece);
  std::string Text(std::string_view label) const;

 private:
  std::size_t size_ = 0;
  std::size_t breaks_ = 0;  // line feeds read
  std::string head_;        // the output up to its 21st line feed
  std::string tail_;        // after that: the output from the start of one of its last lines
  std::size_t tail_breaks_ = 0;
  bool tail_cut_ = false;  // lines between the head and the tail were left out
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
