#include "agent/dispatch/ping.h"

#include <gtest/gtest.h>

#include "collector/log/capture_test.h"
#include "internal/tolmapi/tolmapi.h"
#include "library/clock/clock.h"

namespace agent::dispatch {
namespace {

using namespace std::chrono_literals;
using library::clock::FakeClock;
using library::clock::Time;

class PingTest : public ::testing::Test {
 protected:
  void SetUp() override { log_ = collector::log::CaptureAllLevels(); }
  std::shared_ptr<collector::log::CaptureWriter> log_;
  FakeClock clock_;
};

TEST_F(PingTest, DurationAndLatencyOnTheCollectorsClock) {
  Time sent;
  PingOps ops{[&](const internal::tolmapi::Context&, Time start) -> PingSendResult {
                sent = start;
                clock_.Advance(1500us);
                auto reply = std::make_shared<::agent::ResponseMsg>();
                reply->set_body("stamp");
                return {reply, nullptr};
              },
              [&](const std::string& body) -> PingDecodeResult {
                EXPECT_EQ(body, "stamp");
                return {sent.Add(-2s), nullptr};  // the collector's clock is 2 s behind
              }};
  PingCollector(internal::tolmapi::Background(), ops, clock_);
  EXPECT_EQ(log_->Count("pinging collector"), 1);
  EXPECT_EQ(log_->Count("ping duration: 1.5ms latency: 2.0015s"), 1) << log_->Text();
}

TEST_F(PingTest, SendFailureLogsOneWarningOnly) {
  bool decoded = false;
  PingOps ops{[](const internal::tolmapi::Context&, Time) -> PingSendResult {
                return {nullptr, library::errors::Error("connection refused")};
              },
              [&](const std::string&) -> PingDecodeResult {
                decoded = true;
                return {};
              }};
  PingCollector(internal::tolmapi::Background(), ops, clock_);
  EXPECT_FALSE(decoded);
  EXPECT_EQ(log_->Count("unable to ping collector - err:connection refused"), 1);
  EXPECT_EQ(log_->Count("ping duration"), 0);
}

// A reply that does not decode: the error is logged, the duration still, and the latency is
// counted from the zero time.
TEST_F(PingTest, UndecodableReplyCountsFromZeroTime) {
  PingOps ops{[](const internal::tolmapi::Context&, Time) -> PingSendResult {
                return {std::make_shared<::agent::ResponseMsg>(), nullptr};
              },
              [](const std::string&) -> PingDecodeResult {
                return {Time{}, library::errors::Error("gob: bad data")};
              }};
  PingCollector(internal::tolmapi::Background(), ops, clock_);
  EXPECT_EQ(log_->Count("unable to decode response - err:gob: bad data"), 1);
  auto expected = library::format::DurationText(clock_.Now().Sub(Time{}));
  EXPECT_EQ(log_->Count("ping duration: 0s latency: " + expected), 1) << log_->Text();
}

}  // namespace
}  // namespace agent::dispatch
