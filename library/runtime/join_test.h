// For a test program whose code under test runs tasks on the process's runtime (Default()): the
// program stops and joins that runtime at its end, after its last test, as the agent's shutdown
// does, so that no task or pool worker outlives it unjoined. Include it in one of the program's
// test files.
#pragma once

#include <gtest/gtest.h>

#include "library/runtime/runtime.h"

namespace library::runtime {

class JoinProcessRuntime : public ::testing::Environment {
 public:
  void TearDown() override {
    Default().RequestStop();
    Default().Join();
  }
};

inline ::testing::Environment* const join_process_runtime =
    ::testing::AddGlobalTestEnvironment(new JoinProcessRuntime);

}  // namespace library::runtime
