// The discovery-configuration loop with the collector replaced by the test's answers.
#include "agent/discovery/config.h"

#include <gtest/gtest.h>

#include <mutex>

#include "collector/discovery/classifier/classifier.h"
#include "collector/log/capture_test.h"

namespace agent::discovery {
namespace {

using namespace std::chrono_literals;
namespace classifier = collector::discovery::classifier;
using library::clock::Time;

std::shared_ptr<class_::Classifier> Named(const std::string& name, const std::string& type = "") {
  auto c = std::make_shared<class_::Classifier>();
  c->Name = name;
  c->DeviceType = type;
  return c;
}

class DiscoveryConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = collector::log::CaptureAllLevels();
    classifier::SetClassifiers({});
    classifier::SetProxyClassifier(nullptr);
    classifier::SetStaticClassifier(nullptr);
  }
  void TearDown() override {
    rt_.RequestStop();
    rt_.Join();
  }
  bool WaitLog(const std::string& text, int n = 1) { return log_->WaitCount(text, n, 5s); }

  std::shared_ptr<collector::log::CaptureWriter> log_;
  library::clock::FakeClock clock_;
  std::mutex mu_;
  Time last_checked_;
  std::vector<DiscoveryConfigResult> replies_;
  int fetches_ = 0;
  library::runtime::Runtime rt_{clock_, 2, 16};
};

TEST_F(DiscoveryConfigTest, ClassifiersAreReplacedByNameAndTheSpecialOnesSetApart) {
  const Context ctx;
  UpdateDiscoveryConfig(ctx, {Named("linux", "v1"), Named("proxy"), Named("aix")}, {}, {}, {}, {});
  EXPECT_EQ(log_->Count("updating 3 Classifiers"), 1);
  UpdateDiscoveryConfig(ctx, {Named("linux", "v2"), Named("static")}, {}, {}, {}, {});
  auto list = classifier::Classifiers();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0]->Name, "linux");
  EXPECT_EQ((*list)[0]->DeviceType, "v2");  // the new copy, not a stale one before it
  EXPECT_EQ((*list)[1]->Name, "aix");
  ASSERT_TRUE(classifier::ProxyClassifier());
  ASSERT_TRUE(classifier::StaticClassifier());
}

TEST_F(DiscoveryConfigTest,
       AFailedFetchKeepsTheTablesAndRequestsBeforeTheLastConfigurationAreSkipped) {
  DiscoveryConfigResult good;
  good.classifiers = {Named("linux")};
  good.collections = {std::make_shared<class_::Collection>()};
  good.parser_rules["r1"] = std::make_shared<class_::ParserRuleMatch>();
  DiscoveryConfigResult failed;
  failed.err = library::errors::Error("collector away");
  replies_ = {good, failed};
  DiscoveryConfigLoop loop(rt_, {[this](const Context&, const Time&) {
                                   std::lock_guard lock(mu_);
                                   auto r = replies_[std::min<std::size_t>(fetches_, 1)];
                                   ++fetches_;
                                   // A fetch that succeeds stores the collector's time.
                                   if (!r.err) last_checked_ = clock_.Now().Add(1s);
                                   return r;
                                 },
                                 [this] {
                                   std::lock_guard lock(mu_);
                                   return last_checked_;
                                 }});
  loop.Initialize(Context());
  ASSERT_TRUE(WaitLog("updating 1 ParserRules"));
  EXPECT_EQ(classifier::Collections()->size(), 1u);

  // Asked before the configuration's time: answered by it.
  loop.RequestDiscoveryConfig(Context());
  ASSERT_TRUE(WaitLog("skipping DiscoveryConfig request, already got latest"));
  // Asked at that time: fetched, and the fetch fails.
  clock_.Advance(1s);
  loop.RequestDiscoveryConfig(Context());
  ASSERT_TRUE(WaitLog("unable to get discovery configuration: collector away"));
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(fetches_, 2);
  }
  EXPECT_EQ(log_->Count("updating 1 ParserRules"), 1);
  EXPECT_EQ(classifier::Collections()->size(), 1u);
  EXPECT_EQ(classifier::ParserRules()->size(), 1u);
  EXPECT_EQ(classifier::Classifiers()->size(), 1u);
  rt_.RequestStop();  // before the loop goes
  rt_.Join();
}

// The loop is an item woken by each request: it holds no task between requests, and a request
// made once the runtime has stopped is not fetched.
TEST_F(DiscoveryConfigTest, TheLoopHoldsNoTaskBetweenRequestsAndEndsWithTheRuntime) {
  DiscoveryConfigLoop loop(rt_, {[this](const Context&, const Time&) {
                                   std::lock_guard lock(mu_);
                                   ++fetches_;
                                   DiscoveryConfigResult r;
                                   r.err = library::errors::Error("collector away");
                                   return r;
                                 },
                                 [] { return Time(); }});
  loop.Initialize(Context());
  loop.RequestDiscoveryConfig(Context());
  ASSERT_TRUE(WaitLog("unable to get discovery configuration: collector away", 2));
  EXPECT_EQ(rt_.Running(), 0u);
  rt_.RequestStop();
  rt_.Join();
  loop.RequestDiscoveryConfig(Context());
  std::this_thread::sleep_for(20ms);
  std::lock_guard lock(mu_);
  EXPECT_EQ(fetches_, 2);
}

}  // namespace
}  // namespace agent::discovery
