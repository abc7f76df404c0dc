#include "internal/messagetypes/resultstatus/resultstatus.h"

#include <gtest/gtest.h>

namespace internal::messagetypes::resultstatus {
namespace {

TEST(ResultStatus, Worst) {
  struct Case {
    std::vector<ResultStatus> in;
    int64_t idx;
    std::string result;
  } cases[] = {
      {{"success", "warn", "success"}, 1, "warn"},
      {{"fail", "error", "fail"}, 1, "error"},
      {{"warn", "warn"}, 1, "warn"},
      {{"ignore", "ignore"}, -1, "success"},
      {{"ignore", "success"}, 1, "success"},
      {{}, -1, ""},
      {{"pending"}, 0, "success"},
      {{"timeout", "unknown"}, 0, "timeout"},
  };
  for (const auto& c : cases) {
    auto w = Worst(c.in);
    EXPECT_EQ(w.idx, c.idx);
    EXPECT_EQ(w.result, c.result);
  }
  EXPECT_EQ(getString(-1), "ignore");
  EXPECT_EQ(getString(7), "success");
}

TEST(ProgressStatus, IsCompleted) {
  EXPECT_TRUE(ProgressStatus("incomplete").IsCompleted());
  EXPECT_TRUE(ProgressStatus("completed").IsCompleted());
  EXPECT_FALSE(ProgressStatus("inprogress").IsCompleted());
}

}  // namespace
}  // namespace internal::messagetypes::resultstatus
