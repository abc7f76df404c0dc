#include "internal/tolmes/automationJob/automationJob.h"

#include <gtest/gtest.h>

namespace internal::tolmes::automationJob {
namespace {

TEST(ExecuteStatusTest, OnlyTheFourRunningStatusesAreUnfinished) {
  for (const char* s : {"pending", "submitted", "inprogress", "submitretry"}) {
    EXPECT_FALSE(ExecuteStatus{s}.Finished()) << s;
  }
  for (const char* s : {"completed", "duplicate", "incomplete", "", "other"}) {
    EXPECT_TRUE(ExecuteStatus{s}.Finished()) << s;
  }
}

}  // namespace
}  // namespace internal::tolmes::automationJob
