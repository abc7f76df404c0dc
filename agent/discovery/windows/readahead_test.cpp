// The timing of the reading task on a fake clock: a result is handed to a waiting step within
// the wake delay even while the next read is slow, and a read is given up a whole bound after
// its last progress, not after a bound counted from before it.
#include "agent/discovery/windows/readahead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "library/clock/clock.h"

namespace agent::discovery::windows {
namespace {

using namespace std::chrono_literals;

struct Item {
  std::string path;
  std::size_t Bytes() const { return 8; }
};
using Reads = ReadAhead<Item>;

class NoFiles final : public platform::FileReader {
 public:
  platform::OpenResult Open(const std::string&) override { return {}; }
  platform::AccountResult LookupAccount(const platform::AccountID&) override { return {}; }
};

// Reads that go on only as far as the test lets them: a read waits at each of its gates until
// the test opens it.
class Gates {
 public:
  void Pass(const std::string& gate) {
    std::unique_lock lock(mu_);
    reached_.push_back(gate);
    cv_.notify_all();
    cv_.wait(lock, [&] {
      return all_open_ || std::find(open_.begin(), open_.end(), gate) != open_.end();
    });
  }
  void Open(const std::string& gate) {
    std::lock_guard lock(mu_);
    open_.push_back(gate);
    cv_.notify_all();
  }
  void OpenAll() {
    std::lock_guard lock(mu_);
    all_open_ = true;
    cv_.notify_all();
  }
  bool WaitReached(const std::string& gate) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] {
      return std::find(reached_.begin(), reached_.end(), gate) != reached_.end();
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> reached_, open_;
  bool all_open_ = false;
};

class ReadAheadTest : public ::testing::Test {
 protected:
  ~ReadAheadTest() override {
    gates_.OpenAll();
    rt_.RequestStop();
    rt_.Join();
  }

  // Lets the step's waits see the clock where it stands: each pending wait that is due fires,
  // and the step waits again from the time it reads.
  void Settle(const std::future<Reads::Result>& step) {
    for (int i = 0; i < 5 && step.wait_for(0s) != std::future_status::ready; ++i) {
      if (clock_.BlockUntilWaiters(1, 200ms)) clock_.Advance(0s);
    }
  }

  // Each path's read passes its gates "<path> 1", "<path> 2" and "<path> 3", with a piece
  // read after each of the first two.
  Reads::ReadFn Read() {
    return [this](platform::FileReader&, const std::string& path, std::size_t,
                  const std::function<bool()>& go_on) {
      gates_.Pass(path + " 1");
      (void)go_on();
      gates_.Pass(path + " 2");
      (void)go_on();
      gates_.Pass(path + " 3");
      return Item{path};
    };
  }

  library::clock::FakeClock clock_;
  library::runtime::Runtime rt_{clock_};
  HungReads hung_;
  Gates gates_;
  std::shared_ptr<platform::FileReader> reader_ = std::make_shared<NoFiles>();
  Reads::NewReaderFn new_reader_ = [] { return std::make_shared<NoFiles>(); };
};

TEST_F(ReadAheadTest, AResultReachesAWaitingStepWithinTheWakeDelay) {
  gates_.Open("a 1");
  gates_.Open("a 2");
  Reads reads({.runtime = &rt_, .hung = &hung_}, {"a", "b"}, reader_, new_reader_, Read());
  auto first = std::async(std::launch::async, [&] { return reads.Next({}); });
  ASSERT_TRUE(clock_.BlockUntilWaiters(1, 10s));  // the step waits
  gates_.Open("a 3");
  ASSERT_TRUE(gates_.WaitReached("b 1"));  // a was handed over; b does not come back
  clock_.Advance(kWakeDelay);
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  auto got = first.get();
  EXPECT_EQ(got.status, Reads::Status::kRead);
  ASSERT_TRUE(got.value);
  EXPECT_EQ(got.value->path, "a");
}

TEST_F(ReadAheadTest, AReadIsGivenUpABoundAfterItsLastProgress) {
  gates_.Open("x 1");
  Reads reads({.runtime = &rt_, .hung = &hung_}, {"x"}, reader_, new_reader_, Read());
  auto next = std::async(std::launch::async, [&] { return reads.Next({}); });
  ASSERT_TRUE(gates_.WaitReached("x 2"));  // a piece read at 0 s
  clock_.Advance(kReadBound - 1s);
  Settle(next);
  gates_.Open("x 2");  // another at 9 s, then nothing
  ASSERT_TRUE(gates_.WaitReached("x 3"));
  clock_.Advance(kReadBound - 1s);
  Settle(next);
  EXPECT_NE(next.wait_for(0s), std::future_status::ready) << "the last piece was read 9 s ago";
  clock_.Advance(1s);
  for (int i = 0; i < 20; ++i) Settle(next);
  ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(next.get().status, Reads::Status::kHung);
  EXPECT_EQ(hung_.Count(), 1u);
}

// The results read ahead keep their order while their ring wraps around and grows: the step
// takes fewer than the task hands over, so each growth meets a ring that has wrapped.
TEST(ReadAheadSlotsTest, KeepOrderThroughWrapsAndGrowth) {
  // Every seventh result is one passed over.
  const auto result = [](int n) { return n % 7 == 0 ? std::nullopt : std::optional(n); };
  detail::Slots<std::optional<int>> slots;
  int pushed = 0;
  int popped = 0;
  const auto take = [&] {
    ASSERT_EQ(slots.front(), result(popped++));
    slots.pop_front();
  };
  for (int round = 0; round < 200; ++round) {
    for (int i = 0; i < 5; ++i) slots.push_back(result(pushed++));
    for (int i = 0; i < 3; ++i) take();
  }
  EXPECT_EQ(slots.size(), static_cast<std::size_t>(pushed - popped));
  while (!slots.empty()) take();
  EXPECT_EQ(popped, pushed);
}

}  // namespace
}  // namespace agent::discovery::windows
