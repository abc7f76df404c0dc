// The normal tests' check of a fuzz target's kept inputs (tests only: it uses GoogleTest).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "tools/fuzz/replay.h"
#include "tools/testenv/testenv.h"

namespace tools::fuzz {

// Replays the corpus and findings under dir, a directory of the source tree, with one, which
// must neither crash nor abort, and expects at least at_least inputs there.
inline void ExpectKeptInputsReplay(const std::string& dir,
                                   const std::function<void(std::string_view)>& one, int at_least) {
  const Replayed r = ReplayKeptInputs(testenv::SourcePath(dir), one);
  ASSERT_EQ(r.missing, "");
  EXPECT_GE(r.inputs, at_least) << dir;
}

}  // namespace tools::fuzz
