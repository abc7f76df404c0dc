#include "agent/usage/usage.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "collector/log/capture_test.h"
#include "collector/log/log.h"
#include "internal/tolmapi/tolmapi.h"

namespace agent::usage {
namespace {

using namespace std::chrono_literals;

struct Sent {
  std::string trace;
  UsageSource report;
};

// The first report goes at once; the next 30 minutes after the end of the previous send. The
// report reads the current address, the trace id keeps the address of the start, and a failed
// send is not retried before the next interval.
TEST(StartUsageTest, IntervalAddressAndFailure) {
  auto log = std::make_shared<collector::log::CaptureWriter>();
  collector::log::InitLoggers(log, log, log, log);
  library::clock::FakeClock clock;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Sent> sent;
  std::string addr = "10.0.0.1";
  UsageOps ops{
      [&] {
        std::lock_guard lock(mu);
        return UsageSource{addr, "merge-1"};
      },
      [&](const internal::tolmapi::Context& ctx, const UsageSource& r) -> library::errors::ErrMsg {
        std::lock_guard lock(mu);
        sent.push_back({internal::tolmapi::GetTraceID(ctx), r});
        cv.notify_all();
        if (sent.size() == 1) return library::errors::Error("collector unreachable");
        return nullptr;
      }};
  auto wait_sent = [&](std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return sent.size() >= n; });
  };
  {
    library::runtime::Runtime rt(clock, 1, 8);
    library::runtime::Item item = StartUsage(internal::tolmapi::Background(), ops, rt);
    clock.Advance(0s);
    ASSERT_TRUE(wait_sent(1));
    ASSERT_TRUE(clock.BlockUntilWaiters(1));  // the next report waits on the clock
    {
      std::lock_guard lock(mu);
      addr = "10.0.0.2";
    }
    clock.Advance(usageCheckInterval - 1s);
    EXPECT_EQ(clock.Waiters(), 1u);
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(sent.size(), 1u) << "a failed send is not retried early";
    }
    clock.Advance(1s);
    ASSERT_TRUE(wait_sent(2));
    ASSERT_TRUE(clock.BlockUntilWaiters(1));  // the next report waits on the clock
    item.Stop();
  }

  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].report.addr, "10.0.0.1");
  EXPECT_EQ(sent[1].report.addr, "10.0.0.2");
  EXPECT_EQ(sent[1].report.merge_id, "merge-1");
  EXPECT_EQ(sent[0].trace, "SendUsage/10.0.0.1");
  EXPECT_EQ(sent[1].trace, "SendUsage/10.0.0.1");
  EXPECT_NE(log->Text().find("unable to send usage data to collector - err:collector unreachable"),
            std::string::npos);
}

}  // namespace
}  // namespace agent::usage
