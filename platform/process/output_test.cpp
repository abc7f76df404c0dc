#include "platform/process/output.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/process/process.h"

namespace platform::process {
namespace {

// The output read in pieces of the given size.
std::string Read(const std::string& text, std::size_t max, std::size_t piece, std::string* note) {
  BoundedOutput out(max);
  for (std::size_t at = 0; at < text.size(); at += piece) {
    out.Append(std::string_view(text).substr(at, piece));
  }
  EXPECT_EQ(out.total(), text.size());
  *note = out.Note();
  return std::move(out).Take();
}

// The same passed on as it is read: what was passed, then what Take gives.
std::string Pass(const std::string& text, std::size_t max, std::size_t piece, std::string* note) {
  std::string passed;
  BoundedOutput out(max, [&](std::string_view head) { passed.append(head); });
  for (std::size_t at = 0; at < text.size(); at += piece) {
    out.Append(std::string_view(text).substr(at, piece));
  }
  EXPECT_LE(passed.size(), max);
  *note = out.Note();
  return passed + std::move(out).Take();
}

TEST(BoundedOutputTest, KeepsTheHeadAndTheLastLinesAndSaysWhatWasCut) {
  const std::string tail_line = "tolm\\_end\\_3\\_\n$ ";
  const std::string long_tail = std::string(kOutputTail, 't') + "\n" + tail_line;
  struct Case {
    std::string name;
    std::string text;
    std::string want;  // empty: the text itself, not cut
    std::string note;
  } cases[] = {
      {"empty", "", "", ""},
      {"under the bound", "abc\ndef\n", "", ""},
      {"at the bound", std::string(100, 'a'), "", ""},
      // What follows a full head stays while the tail holds it.
      {"within the tail", std::string(100, 'a') + "b\nc", "", ""},
      {"cut after a line end",
       std::string(99, 'a') + "\n" + std::string(3 * kOutputTail, 'b') + "\n" + tail_line,
       std::string(99, 'a') + "\n" +
           CutNote(100 + 3 * kOutputTail + 1 + tail_line.size(), 100, 3 * kOutputTail + 1) + "\n" +
           tail_line,
       CutNote(100 + 3 * kOutputTail + 1 + tail_line.size(), 100, 3 * kOutputTail + 1)},
      {"cut, the tail from its first line",
       std::string(100, 'a') + std::string(3 * kOutputTail, 'b') + "\n" + tail_line,
       std::string(100, 'a') + "\n" +
           CutNote(100 + 3 * kOutputTail + 1 + tail_line.size(), 100, 3 * kOutputTail + 1) + "\n" +
           tail_line,
       CutNote(100 + 3 * kOutputTail + 1 + tail_line.size(), 100, 3 * kOutputTail + 1)},
      {"cut, a tail without a line end is kept whole",
       std::string(100, 'a') + "\n" + std::string(3 * kOutputTail, 'b'),
       std::string(100, 'a') + "\n" + CutNote(101 + 3 * kOutputTail, 100, 1 + 2 * kOutputTail) +
           "\n" + std::string(kOutputTail, 'b'),
       CutNote(101 + 3 * kOutputTail, 100, 1 + 2 * kOutputTail)},
      {"cut, the last line longer than the tail",
       std::string(100, 'a') + std::string(kOutputTail, 'x') + long_tail,
       std::string(100, 'a') + "\n" +
           CutNote(100 + kOutputTail + long_tail.size(), 100,
                   kOutputTail + long_tail.size() - tail_line.size()) +
           "\n" + tail_line,
       CutNote(100 + kOutputTail + long_tail.size(), 100,
               kOutputTail + long_tail.size() - tail_line.size())},
  };
  for (const auto& c : cases) {
    // Whatever the pieces, held or passed on, the same output.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, kOutputTail, std::size_t{1} << 20}) {
      for (auto* read : {&Read, &Pass}) {
        std::string note;
        const std::string got = read(c.text, 100, piece, &note);
        const char* form = read == &Read ? " held" : " passed";
        EXPECT_EQ(got, c.want.empty() ? c.text : c.want) << c.name << form << " piece " << piece;
        EXPECT_EQ(note, c.note) << c.name << form << " piece " << piece;
      }
    }
  }
}

TEST(BoundedOutputTest, TheNoteIsPlain) {
  EXPECT_EQ(CutNote(209715200, 67108864, 142602240),
            "[output cut: the command printed 209715200 bytes; 142602240 bytes after the first "
            "67108864 were dropped]");
  EXPECT_EQ(WithCutNote("a", "[n]"), "a\n[n]");
  EXPECT_EQ(WithCutNote("a\n", "[n]"), "a\n[n]");
  EXPECT_EQ(WithCutNote("a", ""), "a");
}

#ifndef _WIN32  // the command line is the POSIX shell's
// A process that prints past the bound runs to its end; its output is the bound's head, the
// note and its last line.
TEST(BoundedOutputTest, AProcessPrintingPastTheBound) {
  const std::size_t printed = kMaxOutput + (8 << 20);
  auto sh = ShellFor("head -c " + std::to_string(printed) + " /dev/zero | tr '\\0' x; echo; " +
                     "echo last line; exit 4");
  SpawnRequest req;
  req.executable = sh.executable;
  req.arguments = sh.arguments;
  auto r = Execute(req);
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exit_status, 4);
  const std::size_t total = printed + 1 + 10;
  const std::string note = CutNote(total, kMaxOutput, total - kMaxOutput - 10);
  EXPECT_EQ(r.cut, note);
  ASSERT_EQ(r.output.size(), kMaxOutput + 1 + note.size() + 1 + 10);
  EXPECT_EQ(r.output.find_first_not_of('x'), kMaxOutput);
  EXPECT_EQ(r.output.substr(kMaxOutput), "\n" + note + "\nlast line\n");
}
#endif

}  // namespace
}  // namespace platform::process
