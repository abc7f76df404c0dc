// A run of a parser over a command's output read as it arrives, for outputs too large to hold:
// the output is written in pieces, and the rows closed so far can be taken as it goes.
//
//   RawkStream run(parser, map, {});
//   while (read a piece) { run.Write(piece); consume(run.TakeRows()); }
//   RunResult r = run.Finish();  // as parser.Run(whole output, 0, map, {}) answers
//
// The answer is the one Run gives for the whole output, with two differences. Rows that were
// taken are not in it, and a run that fails after some were taken cannot take them back: the
// taker drops them when Finish answers an error. The format work is bounded by the size of
// the output read so far, so a run whose formats outgrow the output fails as soon as they do.
//
// What is held: the output from the first record not yet read (usually a part of one line).
// A parser with content rules or a record separator expression needs the output whole and
// holds all of it; one with a begin expression holds the output until its begin record. The
// caller's map is changed as records are read.
#pragma once

#include <memory>
#include <string_view>

#include "library/rawk/rawk_types.h"

namespace library::rawk {

class RawkStream {
 public:
  // The parser is read by reference and must outlive the run.
  RawkStream(const Rawk& parser, ResultMapRef resultMap, ResultList resultList);
  ~RawkStream();
  RawkStream(RawkStream&&) noexcept;
  RawkStream& operator=(RawkStream&&) noexcept;

  // The next piece of the output.
  void Write(std::string_view piece);
  // The rows closed so far (the caller's rows first), moved out of the run.
  ResultList TakeRows();
  // The end of the output: the answer.
  RunResult Finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace library::rawk
