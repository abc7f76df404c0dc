// The fixture of tests that speak to the test collector through the agent's link client: the
// collector on 127.0.0.1 in a scratch working directory, the API key both sides encrypt with,
// and clients connected to it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "agent/client/collectorclient/collectorclient.h"
#include "collector/config/encrypt/encrypt.h"
#include "internal/tolmapi/tolmapi.h"
#include "tools/testcollector/testcollector.h"

namespace agent::client::collectorclient {

class CollectorLinkTest : public ::testing::Test {
 protected:
  static constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

  // prefix names the collector's scratch working directory.
  explicit CollectorLinkTest(const std::string& prefix) : dir_(prefix) {}

  void SetUp() override {
    collector::config::encrypt::Reset();
    collector::config::encrypt::SetAPIKey(kKey);
    std::string err;
    ASSERT_TRUE(
        tc_.Start(tools::testcollector::LoopbackOptions(
                      kKey, std::string(collector::config::encrypt::kDefaultCipher), dir_.path()),
                  &err))
        << err;
  }
  void TearDown() override {
    tc_.Stop();
    collector::config::encrypt::Reset();
  }

  // A client of the collector, by the name its certificate holds.
  std::shared_ptr<CollectorClient> Connect() {
    auto [c, err] = NewCollectorClient(ctx_, "127.0.0.2", tc_.port(), library::clock::Real());
    EXPECT_EQ(err, nullptr);
    return c;
  }

  tools::testcollector::ScratchWorkDir dir_;
  internal::tolmapi::Context ctx_ = internal::tolmapi::WithTraceID({}, "main");
  tools::testcollector::TestCollector tc_;
};

}  // namespace agent::client::collectorclient
