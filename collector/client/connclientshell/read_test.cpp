// The reading rules on the fake clock, over a shell whose byte queue the test fills itself.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "collector/client/connclientshell/connclientshell.h"
#include "collector/log/capture_test.h"
#include "internal/messagetypes/device/device.h"
#include "library/clock/clock.h"

namespace collector::client::connclientshell {
namespace {

using namespace std::chrono_literals;
using connclient::DeviceConfig;

// A shell whose output is whatever the test puts into its queue.
class QueueShell final : public ConnClientShell {
 public:
  explicit QueueShell(library::clock::Clock& clk) : chan_(connclient::kReadChanCapacity, &clk) {
    device_->DeviceType = "networkos";
  }
  void Put(std::string_view bytes) {
    for (char c : bytes) chan_.Send(static_cast<std::uint8_t>(c));
  }

  ErrMsg Close(const Context&, bool) override {
    closed_ = true;
    return nullptr;
  }
  ExecuteCommandResult ExecuteCommand(const Context& ctx, const std::string& line,
                                      const ExecuteCommandOptions& options) override {
    return connclientshell::ExecuteCommand(ctx, *this, line, options);
  }
  std::string GetConnProtocolType() const override { return "queue"; }
  std::string GetConnType() const override { return "shell"; }
  std::shared_ptr<DeviceConfig> GetDevice() const override { return device_; }
  std::string GetHost() const override { return "queue"; }
  std::string GetHostPort() const override { return "queue"; }
  EncryptedString GetPassword() const override { return {}; }
  int64_t GetPort() const override { return 0; }
  EncryptedString GetPrivileged() const override { return {}; }
  std::string GetUsername() const override { return {}; }
  bool IsClosed() const override { return closed_; }
  void SetConnType(const std::string&) override {}
  ExpectResult Expect(const Context& ctx, std::chrono::nanoseconds timeout, bool match_start,
                      const std::vector<std::string>& delimiters) override {
    return connclientshell::Expect(ctx, *this, timeout, match_start, delimiters);
  }
  std::string GetCurrentPrompt() const override { return prompt_; }
  PromptResult GetPrompt(const Context& ctx) override {
    return connclientshell::GetPrompt(ctx, *this);
  }
  connclient::ReadChan GetReadChan() const override { return chan_; }
  std::string GetVar(const std::string&) const override { return {}; }
  ErrMsg Send(const Context&, const std::string&) override { return nullptr; }
  ExpectResult Sendln(const Context& ctx, const std::string&, std::chrono::nanoseconds timeout,
                      bool match_start, const std::vector<std::string>& delimiters) override {
    if (timeout == std::chrono::nanoseconds::zero()) return {};
    return Expect(ctx, timeout, match_start, delimiters);
  }
  void SetCurrentPrompt(const std::string& prompt) override { prompt_ = prompt; }
  void SetVar(const std::string&, const std::string&) override {}

 private:
  connclient::ReadChan chan_;
  std::shared_ptr<DeviceConfig> device_ = std::make_shared<DeviceConfig>();
  std::atomic<bool> closed_{false};
  std::string prompt_;
};

namespace clock = library::clock;

class ReadTest : public ::testing::Test {
 protected:
  void SetUp() override { log_ = collector::log::CaptureAllLevels(); }
  void TearDown() override { ResetTiming(); }

  // Runs the read on a thread of its own.
  std::future<ExpectResult> Read(std::chrono::nanoseconds limit, bool match_start,
                                 std::vector<std::string> delimiters) {
    return std::async(std::launch::async, [=, this] {
      return ReadUntil(Context(), shell_, limit, match_start, delimiters);
    });
  }
  static bool Ready(std::future<ExpectResult>& f) {
    return f.wait_for(20ms) == std::future_status::ready;
  }

  clock::FakeClock clk_;
  QueueShell shell_{clk_};  // the reads wait on the clock of the shell's queue
  std::shared_ptr<collector::log::CaptureWriter> log_;
};

TEST_F(ReadTest, PromptWithoutLineEndMatchesAfterTheQuietTime) {
  shell_.Put("show clock\n12:00\nrouter1#");
  auto read = Read(10s, true, {"router1"});
  ASSERT_TRUE(clk_.BlockUntilWaiters(1));
  clk_.Advance(32ms);
  EXPECT_FALSE(Ready(read));
  clk_.Advance(1ms);
  auto r = read.get();
  EXPECT_FALSE(r.timedout);
  EXPECT_EQ(r.err, nullptr);
  EXPECT_EQ(r.output, "show clock\n12:00\nrouter1#");
}

TEST_F(ReadTest, MatchAtStartSkipsALineThatOnlyMentionsTheDelimiter) {
  shell_.Put("ping router1 repeat 2\n!!\n  router1#");
  auto at_start = Read(10s, true, {"router1"});
  ASSERT_TRUE(clk_.BlockUntilWaiters(1));
  clk_.Advance(33ms);
  EXPECT_EQ(at_start.get().output, "ping router1 repeat 2\n!!\n  router1#");

  shell_.Put("ping router1 repeat 2\n!!\n  router1#");
  auto anywhere = Read(10s, false, {"router1"});
  EXPECT_EQ(anywhere.get().output, "ping router1 repeat 2\n");
}

TEST_F(ReadTest, NoCheckInsideAnEscapeSequence) {
  shell_.Put("router1#\x1b[0");
  auto read = Read(10s, false, {"router1#"});
  ASSERT_TRUE(clk_.BlockUntilWaiters(1));
  for (int i = 0; i < 5; ++i) {
    clk_.Advance(33ms);  // quiet, but the sequence is open
    EXPECT_FALSE(Ready(read));
  }
  shell_.Put("m more");
  for (int i = 0; i < 100 && !Ready(read); ++i) clk_.Advance(33ms);
  EXPECT_EQ(read.get().output, "router1# more");
}

TEST_F(ReadTest, OnlyEmptyDelimitersReadToTheLimit) {
  shell_.Put("a\nb");
  auto read = Read(5s, false, {"", ""});
  for (int i = 0; i < 200 && !Ready(read); ++i) clk_.Advance(1s);
  auto r = read.get();
  EXPECT_TRUE(r.timedout);
  EXPECT_EQ(r.err, nullptr);
  EXPECT_EQ(r.output, "a\nb");
}

TEST_F(ReadTest, EndlessStreamEndsAtTheLimitWithinTheCap) {
  auto t = GetTiming();
  t.max_output = 4096;
  SetTiming(t);
  std::jthread device([this](std::stop_token st) {
    const std::string line = "0123456789abcdef\n";
    auto ch = shell_.GetReadChan();
    while (!st.stop_requested()) {
      for (char c : line) ch.Send(static_cast<std::uint8_t>(c), st);
    }
  });
  auto read = Read(30s, false, {"router1#"});
  for (int i = 0; i < 1000 && !Ready(read); ++i) clk_.Advance(1s);
  device.request_stop();
  ASSERT_TRUE(Ready(read));
  auto r = read.get();
  EXPECT_TRUE(r.timedout);
  EXPECT_EQ(r.err, nullptr);
  EXPECT_EQ(r.output.size(), 4096u);
  EXPECT_GT(r.dropped, 0u);
  EXPECT_NE(log_->Text().find("shell output longer than 4096 bytes"), std::string::npos);
}

TEST_F(ReadTest, ClosedQueueEndsTheReadQuietly) {
  shell_.Put("partial");
  shell_.GetReadChan().Close();
  auto r = Read(10s, false, {"router1#"}).get();
  EXPECT_FALSE(r.timedout);
  EXPECT_EQ(r.err, nullptr);
  EXPECT_EQ(r.output, "partial");
}

TEST(PagerTest, PagerPromptsAnywhereInTheLastLine) {
  EXPECT_EQ(IsPagerDelimiter(""), std::make_pair(false, std::string()));
  EXPECT_EQ(IsPagerDelimiter(" --More-- "), std::make_pair(true, std::string(" ")));
  EXPECT_EQ(IsPagerDelimiter("Press any key to continue (Q to quit)"),
            std::make_pair(true, std::string(" ")));
  EXPECT_EQ(IsPagerDelimiter("router1#"), std::make_pair(false, std::string()));
  EXPECT_EQ(PagerDelimiters().size(), 8u);
}

}  // namespace
}  // namespace collector::client::connclientshell
