// A run fed the output in pieces answers what a run over the whole output answers.
#include "library/rawk/rawk_stream.h"

#include <gtest/gtest.h>

#include "library/format/format.h"
#include "library/rawk/rawk_gen_test.h"

namespace library::rawk {
namespace {

using testing::Gen;

bool BudgetError(const errors::ErrMsg& err) { return errors::Is(err, ErrFormatBudget()); }

void Append(ResultList& to, const ResultList& rows) {
  for (const auto row : rows) {
    ResultRow copy;
    for (const auto [k, v] : row) copy.Set(k, v);
    to.push_back(copy);
  }
}

// The answer of a run and its rows (those taken before it first), printed for comparison.
std::string Print(const RunResult& r, ResultList rows) {
  Append(rows, r.resultList);
  std::string out = "next=" + r.next + " err=" + (r.err ? r.err->Error() : "-");
  out += " map=" + (r.resultMap ? format::Sprintf("%v", *r.resultMap) : std::string("null"));
  return out + " rows=" + format::Sprintf("%v", rows);
}

// Random parsers over random outputs, with white space at their ends, cut into random pieces
// (down to single bytes) and with rows taken at random points.
TEST(RawkStream, PiecesAnswerWhatTheWholeOutputAnswers) {
  static const char* const kEnds[] = {"", "", "  ", "\n\n", "\xE3\x80\x80", "\t \n", "x\n", "\xc2"};
  Gen g(20261216);
  int compared = 0, streamed_rows = 0;
  for (int i = 0; i < 4000; ++i) {
    Rawk p = g.Parser();
    const int lines = static_cast<int>(g.Chance(10) ? g.Int(50, 300) : g.Int(0, 12));
    const std::string out = g.Pick(kEnds) + g.Output(lines) + g.Pick(kEnds) + g.Pick(kEnds);
    const bool with_map = g.Chance(50), with_rows = g.Chance(30);
    const ResultMap start{{"a", "x"}, {"name", "n"}};
    const ResultList caller_rows = {{{"prev", "row"}}};

    auto whole_map = with_map ? std::make_shared<ResultMap>(start) : nullptr;
    auto whole = p.Run(out, 0, whole_map, with_rows ? caller_rows : ResultList{});
    if (BudgetError(whole.err)) continue;

    auto stream_map = with_map ? std::make_shared<ResultMap>(start) : nullptr;
    RawkStream s(p, stream_map, with_rows ? caller_rows : ResultList{});
    ResultList taken;
    static const int64_t kPieces[] = {1, 3, 16, 64};
    const int64_t max_piece = g.Pick(kPieces);
    for (size_t at = 0; at < out.size();) {
      const auto n = static_cast<size_t>(g.Int(1, max_piece));
      s.Write(std::string_view(out).substr(at, n));
      at += n;
      if (g.Chance(30)) {
        const ResultList rows = s.TakeRows();
        streamed_rows += static_cast<int>(rows.size());
        Append(taken, rows);
      }
    }
    auto streamed = s.Finish();
    if (BudgetError(streamed.err)) continue;
    if (streamed.err) {
      // The taker drops what it took; what was not taken is the caller's.
      taken = {};
      streamed.resultList = {};
      whole.resultList = {};
    }
    ASSERT_EQ(Print(streamed, taken), Print(whole, {}))
        << "case " << i << " output " << format::Sprintf("%q", out);
    ++compared;
  }
  EXPECT_GT(compared, 3500);
  EXPECT_GT(streamed_rows, 500);
}

// Rows can be taken while the output is still arriving: a record is read once the next one
// has begun (nothing after it could be trimmed away), and its row closes at the record after.
TEST(RawkStream, RowsAreTakenAsTheOutputArrives) {
  Rawk p;
  p.Init().SetMode(ModeExtractField);
  p.AddLineRule("", {RawkValue{.Name = "k", .Index = 1}, RawkValue{.Name = "v", .Index = 2}})
      .SetType(ResultTypeList);
  RawkStream s(p, nullptr, {});
  s.Write("  a 1\nb 2");
  EXPECT_TRUE(s.TakeRows().empty());  // "a 1" read, its row open; "b 2" may go on
  s.Write("\nc");
  EXPECT_EQ(format::Sprintf("%v", s.TakeRows()), "[map[k:a v:1]]");
  s.Write(" 3\n");
  EXPECT_TRUE(s.TakeRows().empty());  // "c 3" may be the last record, trimmed
  s.Write("d 4\n \n");
  EXPECT_EQ(format::Sprintf("%v", s.TakeRows()), "[map[k:b v:2]]");
  auto r = s.Finish();
  ASSERT_EQ(r.err, nullptr);
  EXPECT_EQ(r.next, "nextrule");
  EXPECT_EQ(format::Sprintf("%v", r.resultList), "[map[k:c v:3] map[k:d v:4]]");
}

// Without an ASCII character that is not white space nothing is known to be past the trim of
// the end: the output is held and read at its end, as Run reads it.
TEST(RawkStream, AnOutputWithoutAsciiIsReadAtItsEnd) {
  Rawk p;
  p.Init().SetMode(ModeExtractField);
  p.AddLineRule("", {RawkValue{.Name = "w", .Index = 2}}).SetType(ResultTypeList);
  std::string out;
  for (int i = 0; i < 2000; ++i) out += "\xC3\xA9\xC3\xA8 \xE2\x82\xAC\xC2\xA0\n";
  out += "\xE3\x80\x80";
  RawkStream s(p, nullptr, {});
  for (size_t at = 0; at < out.size(); at += 7) {
    s.Write(std::string_view(out).substr(at, 7));
    ASSERT_TRUE(s.TakeRows().empty());
  }
  auto streamed = s.Finish();
  auto whole = p.Run(out, 0, nullptr, {});
  ASSERT_EQ(whole.resultList.size(), 2000u);
  EXPECT_EQ(streamed.resultList, whole.resultList);
}

}  // namespace
}  // namespace library::rawk
