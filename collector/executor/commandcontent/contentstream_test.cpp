#include "collector/executor/commandcontent/contentstream.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "collector/executor/commandcontent/collect_test.h"
#include "collector/executor/commandcontent/commandcontent.h"

namespace collector::executor::commandcontent {
namespace {

struct Streamed {
  std::string content;
  int64_t code;
  int restarts;
};

// The output written in pieces cut at the given places.
Streamed Stream(std::string_view out, const std::vector<size_t>& cuts) {
  Collect sink;
  ContentStream run(sink);
  size_t at = 0;
  for (size_t cut : cuts) {
    run.Write(out.substr(at, cut - at));
    at = cut;
  }
  run.Write(out.substr(at));
  const int64_t code = run.Finish();
  return {sink.text, code, sink.restarts};
}

// Every cut place of the output, in order, taken with probability p.
std::vector<size_t> RandomCuts(std::mt19937& rng, size_t size, double p) {
  std::vector<size_t> cuts;
  std::bernoulli_distribution take(p);
  for (size_t i = 1; i < size; ++i) {
    if (take(rng)) cuts.push_back(i);
  }
  return cuts;
}

void ExpectSameAsWhole(const std::string& out, const std::vector<size_t>& cuts,
                       const std::string& what) {
  const auto whole = GetContentFromString(out, "");
  const auto streamed = Stream(out, cuts);
  ASSERT_EQ(streamed.content, whole.content) << what;
  ASSERT_EQ(streamed.code, whole.exit_code) << what;
}

TEST(ContentStreamTest, PiecesGiveTheWholeOutputsContent) {
  const std::string outputs[] = {
      "Welcome\r\n$ echo tolm\\\\_start; hello\r\ntolm\\_start\r\nhello\r\ntolm\\_end\\_3\\_\r\n$ ",
      "banner tolm\\_start\n  a\nb  \n",
      "x tolm\\_start",
      "\x1b[1mhi\x1b[0m  \n",
      "tolm\\_start\nx\ntolm\\_end\\_abc\\_",
      "tolm\\_start\nx\ntolm\\_end\\_5",
      "Could not chdir to home directory /x: No such file\nreal",
      "Could not chdir to home directory",
      "tolm\\_start\nCould not chdir to home directory\n\nfailed to resize tty, using default "
      "size\nb",
      "a\nfailed to resize tty, using default size\nb\nfailed to resize tty, using default size",
      "C:\\> tolm\\_start\r\nfirst\r\ntolm\\_start\r\nC:\\f\\_x\r\ntolm\\_end\\_1\\_\r\n"
      "tolm\\_end\\_7\\_\r\n\\",
      "tolm\\_start \xe3\x80\x80 x \xc2\xa0\xe3\x80\x80 tolm\\_end\\_0\\_",
      "tolm\\_start\xc2 x \xe3\x80",
      "abc\b \b\r\n 50%\r100%\r",
      "",
      " \n\t ",
  };
  for (const auto& out : outputs) {
    ExpectSameAsWhole(out, {}, "one piece: " + out);
    std::vector<size_t> every;
    for (size_t i = 1; i < out.size(); ++i) every.push_back(i);
    ExpectSameAsWhole(out, every, "byte by byte: " + out);
  }
}

// Standard error read apart and held whole follows the content of the output in pieces.
TEST(ContentStreamTest, StandardErrorFollowsTheContent) {
  const std::pair<std::string, std::string> outputs[] = {
      {"tolm\\_start\nout\ntolm\\_end\\_2\\_\n", "tolm\\_pwd  denied\r\n"},
      {"", "\x1b[31merr\x1b[0m"},
      {"out\n", " \n"},
      {"Could not chdir to home directory", "\nlast"},
      {"  \n", "Could not chdir to home directory /h\nafter"},
      {"a", "\nfailed to resize tty, using default size\nb"},
      {"x\nfailed to resize", " tty, using default size\nb"},
  };
  for (const auto& [out, err] : outputs) {
    const auto whole = GetContentFromString(out, err);
    for (size_t cut = 0; cut <= out.size(); ++cut) {
      Collect sink;
      ContentStream run(sink);
      run.Write(std::string_view(out).substr(0, cut));
      run.Write(std::string_view(out).substr(cut));
      EXPECT_EQ(run.Finish(err), whole.exit_code) << out << " | " << err;
      EXPECT_EQ(sink.text, whole.content) << out << " | " << err << " cut " << cut;
    }
  }
}

TEST(ContentStreamTest, RandomOutputsInRandomPieces) {
  // Fragments that make the cuts hard: markers, blanks of one to three bytes, characters cut
  // in two, the notices, terminal controls and line ends.
  const std::vector<std::string> fragments = {"tolm\\_start",
                                              "tolm\\_end\\_",
                                              "\\_",
                                              "tolm\\_",
                                              "7",
                                              "-1",
                                              "x",
                                              "ab",
                                              " ",
                                              "\t",
                                              "\n",
                                              "\r\n",
                                              "\r",
                                              "\b",
                                              "\x1b[1m",
                                              "\xc2\xa0",
                                              "\xe3\x80\x80",
                                              "\xe3\x80",
                                              "\xc2",
                                              "\x80",
                                              "Could not chdir to home directory",
                                              "\nfailed to resize tty, using default size",
                                              "failed to resize"};
  std::mt19937 rng(2718);
  std::uniform_int_distribution<size_t> pick(0, fragments.size() - 1);
  std::uniform_int_distribution<int> length(0, 30);
  for (int round = 0; round < 4000; ++round) {
    std::string out;
    for (int n = length(rng); n > 0; --n) out += fragments[pick(rng)];
    ExpectSameAsWhole(out, RandomCuts(rng, out.size(), round % 2 ? 0.3 : 0.05), out);
  }
}

TEST(ContentStreamTest, LaterStartMarkerRestartsTheTaker) {
  const std::string out = "tolm\\_start\n" + std::string(1000, 'a') + "\ntolm\\_start\nb\n";
  const auto s = Stream(out, {500});
  EXPECT_EQ(s.content, "b");
  EXPECT_EQ(s.restarts, 1);
  // A taker that was given nothing yet is not told.
  EXPECT_EQ(Stream("x tolm\\_start\n y tolm\\_start\nz", {3, 14}).restarts, 0);
}

TEST(ContentStreamTest, HoldsLittleOfALargeOutput) {
  // What the stream holds at any time is a line and the end that may still be cut.
  struct Largest final : ContentSink {
    size_t written = 0;
    void Write(std::string_view piece) override { written += piece.size(); }
    void Restart() override { written = 0; }
  } sink;
  ContentStream run(sink);
  run.Write("prompt$ tolm\\_start\n");
  const std::string lines = [] {
    std::string s;
    for (int i = 0; i < 1000; ++i) s += "line " + std::to_string(i) + "\n";
    return s;
  }();
  for (int i = 0; i < 100; ++i) {
    run.Write(lines);
    EXPECT_GE(sink.written + 64, (i + 1) * lines.size());
  }
  run.Write("tolm\\_end\\_0\\_\nprompt$ ");
  EXPECT_EQ(run.Finish(), 0);
  EXPECT_EQ(sink.written, 100 * lines.size() - 1);  // the last line end is trimmed
}

// The content read at a terminal: what the whole-content cut gives, also in pieces.
TEST(TerminalContentTest, PiecesCutAsTheWhole) {
  const std::vector<std::string> prompts = {"router1#", "router1(config)#"};
  struct Case {
    std::string content;
    bool drop_last_line;
    std::string want;
  };
  const std::vector<Case> cases = {
      // The echo and the prompt that came back go.
      {"show version\nVersion 1\nuptime 2\nrouter1#", true, "Version 1\nuptime 2"},
      {"router1#show clock\n 12:00 \nrouter1#", true, " 12:00"},
      // Only one line left: the echo stays.
      {"show version\nrouter1#", true, "show version"},
      {"show version\nVersion 1", false, "Version 1"},
      {"show version\nVersion 1\n", false, "Version 1"},
      {"uptime\nVersion 1\n", false, "uptime\nVersion 1"},
      // A content that is the prompt is empty.
      {"router1#", false, ""},
      {"x\nrouter1(config)#", true, "x"},
      // Blanks around and before the last line.
      {" \t\nfirst\n\n  \nlast line\n \nrouter1#", true, "first\n\n  \nlast line"},
      {"first\n  second\n\nthird \n\n", false, "first\n  second\n\nthird"},
      {"first\nsecond\nthird\xc2\xa0\n", false, "first\nsecond\nthird"},
      {"", true, ""},
      {"\n\n", true, ""},
      {"one line", true, "one line"},
  };
  for (const auto& c : cases) {
    const std::string whole =
        CutTerminalContent(c.content, "show version", "router1#", c.drop_last_line, prompts);
    EXPECT_EQ(whole, c.want) << c.content;
    for (size_t a = 0; a <= c.content.size(); ++a) {
      for (size_t b = a; b <= c.content.size(); ++b) {
        Collect sink;
        TerminalContent term(sink, "show version", "router1#");
        term.Write(std::string_view(c.content).substr(0, a));
        term.Write(std::string_view(c.content).substr(a, b - a));
        term.Write(std::string_view(c.content).substr(b));
        term.Finish(false, c.drop_last_line, prompts);
        ASSERT_EQ(sink.text, whole) << c.content << " cut " << a << "," << b;
      }
    }
  }
}

TEST(TerminalContentTest, PassesALargeContentAndHoldsItsEnd) {
  Collect sink;
  TerminalContent term(sink, "cat big", "host$");
  term.Write("cat big\n");
  std::string body;
  for (int i = 0; i < 2000; ++i) body += "row " + std::to_string(i) + "\n";
  term.Write(body);
  // All but the last line break (and the prompt line to come) went on.
  EXPECT_EQ(sink.text, body.substr(0, body.size() - 1));
  term.Write("host$ ");
  term.Finish(false, true, {"host$"});
  EXPECT_EQ(sink.text, body.substr(0, body.size() - 1));

  // A command that did not come back: the end as it was read.
  Collect raw;
  TerminalContent cut(raw, "cat big", "host$");
  cut.Write("line 1\nline 2\nline 3  \n  partial");
  cut.Finish(true, true, {"host$"});
  EXPECT_EQ(raw.text, "line 1\nline 2\nline 3  \n  partial");
}

TEST(TextSeenTest, TextAcrossPieces) {
  const std::string text = "abc No such container: x\n";
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    Collect sink;
    TextSeen seen(sink, "No such container");
    seen.Write(std::string_view(text).substr(0, cut));
    seen.Write(std::string_view(text).substr(cut));
    EXPECT_TRUE(seen.found()) << cut;
    EXPECT_EQ(sink.text, text);
  }
  Collect sink;
  TextSeen seen(sink, "No such container");
  seen.Write("No such contain");
  seen.Restart();
  seen.Write("er");
  EXPECT_FALSE(seen.found());
}

TEST(LogExcerptTest, PiecesGiveTheWholeExcerpt) {
  std::mt19937 rng(31);
  for (int lines : {0, 1, 2, 20, 21, 22, 23, 31, 45, 300}) {
    std::string out;
    for (int i = 1; i <= lines; ++i) out += "line " + std::to_string(i) + "\n";
    if (lines % 2) out += "no line end";
    const std::string whole = GenerateLogOutput("raw", out);
    for (double p : {0.0, 0.02, 0.3, 1.0}) {
      LogExcerpt excerpt;
      size_t at = 0;
      for (size_t cut : RandomCuts(rng, out.size(), p)) {
        excerpt.Write(std::string_view(out).substr(at, cut - at));
        at = cut;
      }
      excerpt.Write(std::string_view(out).substr(at));
      ASSERT_EQ(excerpt.Text("raw"), whole) << lines << " lines, p " << p;
    }
  }
}

TEST(LineCleanerTest, LinesAcrossPieces) {
  const std::string text = "a\x1b[1mb\r\nc\r|\nde\b\bf\r\n\r\nlast\r";
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    Collect sink;
    LineCleaner lines(sink);
    lines.Write(std::string_view(text).substr(0, cut));
    lines.Write(std::string_view(text).substr(cut));
    lines.Finish();
    EXPECT_EQ(sink.text, CleanLines(text)) << cut;
  }
}

}  // namespace
}  // namespace collector::executor::commandcontent
