#include "collector/grpc/dispatch/dispatch.h"

#include <gtest/gtest.h>

#include "collector/config/encrypt/encrypt.h"
#include "internal/tolmapi/tolmapi.h"

namespace collector::grpc::dispatch {
namespace {

namespace encrypt = collector::config::encrypt;
using internal::tolmapi::Context;

struct MsgPing {
  std::string Addr;
  RECORD_FIELDS(MsgPing, FIELD(Addr));
};

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset();
    encrypt::Reset();
    encrypt::SetAPIKey("0123456789abcdef0123456789abcdef");
  }
  void TearDown() override {
    Reset();
    encrypt::Reset();
  }
};

TEST_F(DispatchTest, EmptyTableRefusesEveryMergeID) {
  EXPECT_EQ(GetNumAgents(), 0u);
  auto err = DispatchMsg(Context(), "", MsgPing{"a"});
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "Missing mergeID");
  EXPECT_EQ(err->UIMsg(), "Missing mergeID");

  err = DispatchMsg(Context(), "aa:bb", MsgPing{"a"});
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "dispatch channel for mergeID:aa:bb not found");
}

TEST_F(DispatchTest, QueuesTheRequestMessageOfARegisteredAgent) {
  DispatchQueue queue(1);
  AddAgentRegistrationChannel({"aa:bb", "10.0.0.5", queue});
  EXPECT_EQ(GetNumAgents(), 1u);

  auto ctx = internal::tolmapi::WithTraceID(Context(), "trace-9");
  ASSERT_EQ(DispatchMsg(ctx, "aa:bb", MsgPing{"10.0.0.1"}), nullptr);
  auto got = queue.TryReceive();
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->type(), "MsgPing");
  EXPECT_EQ((*got)->traceid(), "trace-9");
  MsgPing ping;
  ASSERT_EQ(internal::messagetypes::agent::DecodeRequest(**got, ping), nullptr);
  EXPECT_EQ(ping.Addr, "10.0.0.1");

  // A body that cannot be encrypted is reported and nothing reaches the agent.
  encrypt::SetAPIKey("short");
  EXPECT_NE(DispatchMsg(ctx, "aa:bb", MsgPing{"10.0.0.1"}), nullptr);
  EXPECT_FALSE(queue.TryReceive());
}

TEST_F(DispatchTest, CancelledContextStopsTheWait) {
  DispatchQueue queue(0);  // nobody receives
  AddAgentRegistrationChannel({"aa:bb", "10.0.0.5", queue});
  auto [ctx, cancel] = internal::tolmapi::WithCancel(Context());
  cancel();
  EXPECT_NE(DispatchMsg(ctx, "aa:bb", MsgPing{"x"}), nullptr);
}

}  // namespace
}  // namespace collector::grpc::dispatch
