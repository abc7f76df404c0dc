#include "collector/dns/dns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "collector/dns/fake_resolver_test.h"
#include "internal/tolmapi/context.h"

namespace collector::dns {
namespace {

using namespace std::chrono_literals;
using testing::Addrs;
using testing::NoSuchHost;
using testing::RunInVirtualTime;
using testing::ScriptedResolver;

class LookupTest : public ::testing::Test {
 protected:
  LookupResult Run(const std::string& name) {
    return RunInVirtualTime(clock_, [&] { return lookup_.LookupNameToIP(ctx_, name); });
  }
  void Script(std::vector<Answer> answers) { resolver_->Script(std::move(answers)); }

  library::clock::FakeClock clock_;
  lastcheck::Table table_{clock_};
  std::shared_ptr<ScriptedResolver> resolver_ =
      std::make_shared<ScriptedResolver>(std::vector<Answer>{Addrs({})});
  Lookup lookup_{resolver_, &clock_, &table_};
  Context ctx_;
};

TEST_F(LookupTest, LooksUpUntilTheSetStopsGrowing) {
  const std::vector<std::string> many = [] {
    std::vector<std::string> v;
    for (int i = 0; i < 150; ++i)
      v.push_back("10.1." + std::to_string(i / 100) + "." + std::to_string(i % 100));
    return v;
  }();
  std::vector<Answer> growing;  // one more address at every look-up
  for (std::size_t i = 1; i <= many.size(); ++i) {
    growing.push_back(Addrs(std::vector<std::string>(many.begin(), many.begin() + i)));
  }
  struct Case {
    std::string name;
    std::vector<Answer> answers;
    std::size_t lookups;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"the same two addresses: one pass, then three confirming",
       {Addrs({"10.0.0.2", "10.0.0.1"})},
       5,
       {"10.0.0.1", "10.0.0.2"}},
      {"no addresses at all: the first pass already confirms", {Addrs({})}, 4, {}},
      {"rotation: the second look-up adds an address, a further pass follows",
       {Addrs({"10.0.0.1"}), Addrs({"10.0.0.2"}), Addrs({"10.0.0.1"})},
       6,
       {"10.0.0.1", "10.0.0.2"}},
      {"an address seen only during the confirmation starts another pass",
       {Addrs({"10.0.0.1"}), Addrs({"10.0.0.1"}), Addrs({"10.0.0.1"}), Addrs({"::1"}),
        Addrs({"10.0.0.1"})},
       9,
       {"10.0.0.1", "::1"}},
      {"a set that never settles stops after 100 passes", growing, 100,
       std::vector<std::string>(many.begin(), many.begin() + 100)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script(c.answers);
    const auto start = clock_.Now();
    LookupResult got = RunInVirtualTime(clock_, [&] {
      return lookup_.lookupByFunc(ctx_, "www.example.test",
                                  [&](const Context& ctx, const std::string& q, AddressSet& set) {
                                    return lookup_.lookupIP(ctx, q, set);
                                  });
    });
    ASSERT_EQ(got.err, nullptr);
    EXPECT_FALSE(got.skipped);
    EXPECT_EQ(resolver_->Calls(), c.lookups);
    std::vector<std::string> want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got.addrs, want);
    // Each look-up waits the spacing first.
    EXPECT_EQ(clock_.Now().Sub(start), kLookupSpacing * static_cast<int>(c.lookups));
  }
}

TEST_F(LookupTest, ErrorsEndTheRunAndAreWrapped) {
  Script({Addrs({"10.0.0.1"}), NoSuchHost("gone.example.test")});
  LookupResult got = Run("gone.example.test");
  ASSERT_NE(got.err, nullptr);
  EXPECT_EQ(got.err->Error(), "error LookupIP: lookup gone.example.test: no such host");
  EXPECT_TRUE(got.addrs.empty());
  EXPECT_EQ(resolver_->Calls(), 2u);

  Script({testing::Timeout("slow.example.test")});
  got = Run("slow.example.test");
  ASSERT_NE(got.err, nullptr);
  EXPECT_EQ(got.err->Error(), "error Timeout: lookup slow.example.test: i/o timeout");

  // A failed look-up is not recorded: the next run resolves again at once.
  Script({Addrs({"10.0.0.9"})});
  got = Run("slow.example.test");
  ASSERT_EQ(got.err, nullptr);
  EXPECT_EQ(got.addrs, std::vector<std::string>{"10.0.0.9"});
}

TEST_F(LookupTest, ANameCheckedRecentlyIsSkipped) {
  Script({Addrs({"10.0.0.1"})});
  ASSERT_EQ(Run("www.example.test").err, nullptr);
  const std::size_t calls = resolver_->Calls();

  clock_.Advance(30s);
  LookupResult again = Run("www.example.test");
  EXPECT_TRUE(again.skipped);
  EXPECT_EQ(again.err, nullptr);
  EXPECT_TRUE(again.addrs.empty());
  EXPECT_EQ(resolver_->Calls(), calls);

  // Another name is not skipped; and once the table has let the entry go, neither is this one.
  EXPECT_FALSE(Run("other.example.test").skipped);
  clock_.Advance(lastcheck::kDefaultLifetime);
  EXPECT_FALSE(Run("www.example.test").skipped);
}

TEST_F(LookupTest, AStopEndsTheWaitAtOnce) {
  auto [ctx, cancel] = internal::tolmapi::WithCancel(ctx_);
  std::thread stopper([&, cancel = cancel] {
    ASSERT_TRUE(clock_.BlockUntilWaiters(1));
    cancel();
  });
  // The clock never moves: only the stop can end the first sleep.
  LookupResult got = lookup_.LookupNameToIP(ctx, "www.example.test");
  stopper.join();
  ASSERT_NE(got.err, nullptr);
  EXPECT_NE(got.err->Error().find("context canceled"), std::string::npos) << got.err->Error();
  EXPECT_EQ(resolver_->Calls(), 0u);
  EXPECT_FALSE(table_.GetCacheEntry(ctx_, kQueryType, "www.example.test").found);
}

TEST(SystemResolverTest, GivesTheAddressesOfLiterals) {
  // Address literals are answered without asking any server.
  auto r = SystemResolver();
  Answer a = r->Resolve({}, "127.0.0.1");
  ASSERT_EQ(a.err, nullptr);
  EXPECT_EQ(a.addrs, std::vector<std::string>{"127.0.0.1"});
  a = r->Resolve({}, "::1");
  ASSERT_EQ(a.err, nullptr);
  EXPECT_EQ(a.addrs, std::vector<std::string>{"::1"});
}

}  // namespace
}  // namespace collector::dns
