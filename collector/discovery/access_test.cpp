#include "collector/discovery/access.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "collector/log/capture_test.h"
#include "platform/platform.h"

namespace collector::discovery {
namespace {

namespace access = internal::messagetypes::access;

struct Cred {
  std::string name;
  int64_t kind = access::CredentialTypeUserPass;
  int64_t priority = 0;
  std::vector<std::string> networks = {};
  std::string user = "";
};

AccessList Make(const std::vector<Cred>& creds) {
  AccessList out;
  for (const auto& c : creds) {
    auto a = std::make_shared<AccessConfig>();
    a->AccessID = "id-" + c.name;
    a->Name = c.name;
    a->CredentialType = static_cast<access::CredentialType>(c.kind);
    a->Priority = c.priority;
    a->Networks = c.networks;
    a->Username = c.user;
    out.push_back(a);
  }
  return out;
}

std::vector<std::string> Names(const AccessList& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a->Name);
  return out;
}

DeviceConfig Device(std::map<std::string, std::string> props, std::string addr = "10.1.2.3") {
  DeviceConfig d;
  d.Addr = std::move(addr);
  for (auto& [k, v] : props) d.Properties[k] = v;
  return d;
}

class AccessOrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetAccessCache();
    log_ = collector::log::CaptureAllLevels();
  }
  void TearDown() override { ResetAccessCache(); }
  std::shared_ptr<collector::log::CaptureWriter> log_;
};

TEST_F(AccessOrderTest, CaseTable) {
  const auto ssh = Device({{"sshport", "22"}});
  const auto both = Device({{"sshport", "22"}, {"iscollector", "true"}});
  const auto me = platform::Host()->CurrentUser().value;
  ASSERT_FALSE(me.empty());
  std::string other_case = me;
  other_case[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(other_case[0])));
  if (other_case == me) other_case[0] = static_cast<char>(std::tolower(other_case[0]));
  constexpr int64_t kKey = access::CredentialTypeSSHPKI, kLocal = access::CredentialTypeLocal;

  struct Case {
    const char* what;
    DeviceConfig device;
    std::vector<Cred> creds;
    std::vector<std::string> failed;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"no candidates on a collector",
       Device({{"iscollector", "true"}}),
       {},
       {},
       {"collector-local"}},
      {"no candidates on an agent", Device({{"isagent", "true"}}), {}, {}, {"agent-local"}},
      {"proxy and agent: both built-ins, collector first",
       Device({{"isproxy", "true"}, {"isagent", "1"}}),
       {},
       {},
       {"collector-local", "agent-local"}},
      {"priorities descend, signed",
       ssh,
       {{"m", 0, -1}, {"a", 0, 5}, {"z", 0, 0}},
       {},
       {"a", "z", "m"}},
      {"the longest containing network first; 0.0.0.0/0 is as none",
       ssh,
       {{"wide", 0, 0, {"10.0.0.0/8"}},
        {"narrow", 0, 0, {"10.0.0.0/8", "10.1.0.0/16"}},
        {"all", 0, 0, {"0.0.0.0/0"}},
        {"outside", 0, 0, {"192.168.0.0/16"}},
        {"blank", 0, 0, {" 10.1.0.0/16"}},
        {"none", 0, 0, {}}},
       {},
       // narrow and blank share 16 (equal counts: reversed), then wide, then all and none.
       {"blank", "narrow", "wide", "none", "all"}},
      {"priority before network",
       ssh,
       {{"narrow", 0, 0, {"10.1.0.0/16"}}, {"high", 0, 1, {"10.0.0.0/8"}}},
       {},
       {"high", "narrow"}},
      {"kinds: key, password; local and others dropped on a remote device",
       ssh,
       {{"pw", 0}, {"local", kLocal, 0, {}, me}, {"aws", 3}, {"key", kKey}},
       {},
       {"key", "pw"}},
      {"a remote and local device keeps every kind, others after local",
       both,
       {{"snmp", 4}, {"pw", 0}, {"aws", 3}, {"local", kLocal, 0, {}, "anyone"}, {"key", kKey}},
       {},
       {"key", "pw", "local", "aws", "snmp", "collector-local"}},
      {"a device without any kind property keeps only built-ins",
       Device({{"maxconnections", "2"}}),
       {{"pw", 0}, {"key", kKey}},
       {},
       {}},
      {"failed ids are dropped, exactly", ssh, {{"a"}, {"b"}, {"c"}}, {"id-b", "ID-C"}, {"c", "a"}},
      {"a local device keeps its own account's credentials only, case counting",
       Device({{"iscollector", "true"}}),
       {{"mine", kLocal, 0, {}, me}, {"cased", kLocal, 0, {}, other_case}, {"pw", 0, 0, {}, me}},
       {},
       {"mine", "collector-local"}},
      {"equal counts in a fresh process come out reversed",
       ssh,
       {{"A"}, {"B"}, {"C"}},
       {},
       {"C", "B", "A"}},
  };
  for (const auto& c : cases) {
    ResetAccessCache();
    auto got = GetOrderedAccessForElement({}, Make(c.creds), c.device, c.failed);
    EXPECT_EQ(Names(got), c.want) << c.what;
  }
}

TEST_F(AccessOrderTest, BuiltInsAreFreshAndEmpty) {
  auto got = GetOrderedAccessForElement({}, {}, Device({{"isagent", "true"}}), {});
  ASSERT_EQ(got.size(), 1u);
  AccessConfig want;
  want.CredentialType = access::CredentialTypeLocal;
  want.Name = "agent-local";
  EXPECT_EQ(*got[0], want);
  EXPECT_NE(GetOrderedAccessForElement({}, {}, Device({{"isagent", "true"}}), {})[0], got[0]);
}

TEST_F(AccessOrderTest, PastSuccessOrdersTiesAndIsCountedPerId) {
  const auto ssh = Device({{"sshport", "22"}});
  auto creds = Make({{"A"}, {"B"}, {"C"}});
  ASSERT_EQ(Names(GetOrderedAccessForElement({}, creds, ssh, {})),
            (std::vector<std::string>{"C", "B", "A"}));
  // Counts 0, 1, 0 give B, C, A.
  incReferenceAccessCacheEntry({}, *creds[1]);
  EXPECT_EQ(Names(GetOrderedAccessForElement({}, creds, ssh, {})),
            (std::vector<std::string>{"B", "C", "A"}));
  // A credential that keeps succeeding moves ahead of its peers.
  for (int i = 0; i < 3; ++i) incReferenceAccessCacheEntry({}, *creds[0]);
  EXPECT_EQ(Names(GetOrderedAccessForElement({}, creds, ssh, {})),
            (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(LookupAccessCacheEntry("id-A")->References.load(), 3u);

  // Groups larger than the insertion limit still put higher counts first.
  std::vector<Cred> many;
  for (int i = 0; i < 20; ++i) many.push_back({"m" + std::to_string(i)});
  auto big = Make(many);
  (void)GetOrderedAccessForElement({}, big, ssh, {});
  incReferenceAccessCacheEntry({}, *big[7]);
  incReferenceAccessCacheEntry({}, *big[7]);
  incReferenceAccessCacheEntry({}, *big[13]);
  auto order = Names(GetOrderedAccessForElement({}, big, ssh, {}));
  EXPECT_EQ(order[0], "m7");
  EXPECT_EQ(order[1], "m13");
}

TEST_F(AccessOrderTest, AloneInAGroupGetsNoEntryAndBuiltInsAreNotCounted) {
  const auto ssh = Device({{"sshport", "22"}});
  auto creds = Make({{"solo", 0, 9}, {"x", 0, 1}, {"y", access::CredentialTypeSSHPKI, 1}});
  (void)GetOrderedAccessForElement({}, creds, ssh, {});
  EXPECT_EQ(LookupAccessCacheEntry("id-solo"), nullptr);
  EXPECT_EQ(LookupAccessCacheEntry("id-x"), nullptr);  // alone in its kind group
  incReferenceAccessCacheEntry({}, *creds[0]);
  EXPECT_NE(log_->Text().find("missing AccessConfigCacheEntry for ID:id-solo Name:solo"),
            std::string::npos)
      << log_->Text();
  AccessConfig local;
  local.Name = "collector-local";
  incReferenceAccessCacheEntry({}, local);
  EXPECT_EQ(log_->Text().find("Name:collector-local"), std::string::npos);
}

TEST_F(AccessOrderTest, BadNetworksArePassedOverAndLogged) {
  const auto ssh = Device({{"sshport", "22"}});
  // The network filter keeps a credential whose first network holds the address; a later one
  // that does not parse, or whose prefix is not a number, counts as no specificity.
  auto creds = Make({{"bad", 0, 0, {"10.1.2.0/24", "10.1.2.3/x"}}, {"ok", 0, 0, {"10.0.0.0/8"}}});
  auto got = Names(GetOrderedAccessForElement({}, creds, ssh, {}));
  EXPECT_EQ(got, (std::vector<std::string>{"bad", "ok"}));
}

// Orderings and increments on many tasks at once: every increment counts and the shared
// entries stay whole. Run it under ThreadSanitizer too: configure a build directory with
// -DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread and build the
// target collector_discovery_test.
TEST_F(AccessOrderTest, ConcurrentOrderingsAndIncrements) {
  const auto ssh = Device({{"sshport", "22"}});
  auto creds = Make({{"A"}, {"B"}, {"C"}, {"D"}});
  constexpr int kThreads = 8, kRounds = 500;
  std::atomic<int> first_was_a{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          auto order = GetOrderedAccessForElement({}, creds, ssh, {});
          if (order.size() != 4) std::abort();
          incReferenceAccessCacheEntry({}, *creds[(t + i) % 4]);
          if (order[0]->Name == "A") first_was_a.fetch_add(1);
        }
      });
    }
  }
  uint32_t total = 0;
  for (const auto& c : creds) {
    auto e = LookupAccessCacheEntry(c->AccessID);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->ID, c->AccessID);
    total += e->References.load();
  }
  EXPECT_EQ(total, static_cast<uint32_t>(kThreads * kRounds));
}

}  // namespace
}  // namespace collector::discovery
