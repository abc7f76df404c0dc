#include "collector/client/client.h"

#include <gtest/gtest.h>

#include <vector>

#include "collector/client/connclient/connclient.h"
#include "collector/client/connclient/failures.h"
#include "collector/client/connclient/localclient/localclient.h"
#include "collector/config/collector.h"
#include "internal/tolmapi/tolmapi.h"
#include "library/errors/mark.h"

namespace collector::client {
namespace {

using namespace std::chrono_literals;
namespace tolmapi = internal::tolmapi;
namespace access_ns = internal::messagetypes::access;
namespace cc = collector::client::connclient;

// A network client as a connector leaves it in the connection cell.
class NetClient final : public cc::ConnClientBase<cc::ConnClient> {
 public:
  static constexpr std::string_view kTypeName = "client.NetClient";
  ErrMsg Close(const Context&, bool) override { return nullptr; }
  cc::ExecuteCommandResult ExecuteCommand(const Context& ctx, const std::string&,
                                          const cc::ExecuteCommandOptions&) override {
    cc::ExecuteCommandResult r;
    r.ctx = ctx;
    return r;
  }
  std::string GetConnProtocolType() const override { return protocol; }
  std::string protocol;
};

// A stand-in for the SSH or telnet connector until those clients exist: it answers each
// call with the next scripted error (null: it connects on the first port).
struct ScriptedConnector {
  std::string protocol;
  std::vector<ErrMsg> answers;
  struct Call {
    std::vector<int64_t> ports;
    std::chrono::nanoseconds timeout, connect_timeout;
    std::string user;
  };
  std::vector<Call> calls;

  Connector Install() {
    auto f = [this](const Context& ctx, const std::shared_ptr<DeviceConfig>& dev,
                    const std::shared_ptr<AccessConfig>& access, const std::vector<int64_t>& ports,
                    std::chrono::nanoseconds timeout, std::chrono::nanoseconds connect_timeout) {
      calls.push_back({ports, timeout, connect_timeout, access->Username});
      EXPECT_LT(calls.size(), answers.size() + 1) << protocol << " called too often";
      ErrMsg err = calls.size() <= answers.size() ? answers[calls.size() - 1] : nullptr;
      if (err) return ConnectResult{ctx, 0, err};
      auto client = std::make_shared<NetClient>();
      client->Device = dev;
      client->Host = dev->Addr;
      client->Port = ports.front();
      client->protocol = protocol;
      return ConnectResult{cc::StoreConnClient(ctx, client), ports.front(), nullptr};
    };
    SetConnector(protocol, f);
    return f;
  }
};

ScriptedConnector Scripted(std::string protocol) {
  ScriptedConnector c;
  c.protocol = std::move(protocol);
  return c;
}

class GetConnClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ssh_.Install();
    telnet_.Install();
  }
  void TearDown() override {
    SetConnector("ssh", nullptr);
    SetConnector("telnet", nullptr);
    collector::config::SetCollector({});
  }

  static std::shared_ptr<DeviceConfig> Device(std::map<std::string, std::string> props) {
    auto d = std::make_shared<DeviceConfig>();
    d->Addr = "10.0.0.5";
    d->DeviceType = "serveros";
    for (auto& [k, v] : props) d->Properties[k] = v;
    return d;
  }
  static std::shared_ptr<AccessConfig> Credential(access_ns::CredentialType type,
                                                  std::string name = "cred") {
    auto a = std::make_shared<AccessConfig>();
    a->AccessID = "a-" + name;
    a->Name = name;
    a->Username = type == access_ns::CredentialTypeLocal ? "" : "admin";
    a->CredentialType = type;
    return a;
  }

  ScriptedConnector ssh_ = Scripted("ssh");
  ScriptedConnector telnet_ = Scripted("telnet");
};

TEST_F(GetConnClientTest, AgentDeviceWithTheLocalCredentialGetsALocalClientThatRuns) {
  auto dev = Device({{"isagent", "true"}, {"sshport", "22"}});
  dev->Addr = "127.0.0.1";
  auto access = Credential(access_ns::CredentialTypeLocal, "agent-local");
  auto failed = NewFailedConnect(*dev);

  Context ctx = tolmapi::UpdateConnClient(tolmapi::WithTraceID(Context(), "t1"), nullptr);
  auto r = GetConnClient(ctx, failed, dev, access);
  ASSERT_EQ(r.err, nullptr);
  EXPECT_EQ(r.protocol, "agent");
  EXPECT_EQ(r.port, 0);
  EXPECT_EQ(r.dsdc,
            "*** attempting agent-local - host: 127.0.0.1 container:  user:  accessid: "
            "a-agent-local\n - trying agent: success!\n");
  EXPECT_EQ(dev->DeviceProtocol, "agent");
  EXPECT_EQ(failed, (FailedConnect{{"agent", false}, {"ssh", false}}));
  EXPECT_TRUE(ssh_.calls.empty() && telnet_.calls.empty());
  EXPECT_EQ(tolmapi::GetAccess(r.ctx), access);

  // The client is in the cell the caller's context holds, and runs commands on this host.
  auto client = tolmapi::GetConnClient(ctx);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->GetConnProtocolType(), "local");
  EXPECT_EQ(client->GetConnType(), "local");
  EXPECT_EQ(client->GetDevice(), dev);
  auto local = std::dynamic_pointer_cast<cc::localclient::LocalClient>(client);
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->GetTimeout(), 1800s);
  auto run = client->ExecuteCommand(r.ctx, "echo through the factory; uname -s", {});
  EXPECT_EQ(run.err, nullptr);
  EXPECT_EQ(run.content, "through the factory\nLinux");
}

// The clients mark the failures they raise; the factory reads the kind, never the text.
library::errors::ErrMsg Failure(const std::string& text, const library::errors::PlainErr& kind) {
  auto err = library::errors::Error(text);
  return kind ? library::errors::Mark(err, kind) : err;
}

TEST_F(GetConnClientTest, SSHFailuresAreClassifiedByTheirKind) {
  struct Case {
    std::string error;
    library::errors::PlainErr kind;
    bool marks_failed;
    std::string reported;
  } cases[] = {
      {"failed to get SSH configuration: no key", cc::ErrSSHConfig(), false,
       "failed to get SSH configuration: no key"},
      {"ssh: Handshake Failed: EOF", cc::ErrSSHHandshake(), false,
       "device 10.0.0.5:[22 2222] authenticate failed - failedConnect:map[ssh:false]: ssh: "
       "Handshake Failed: EOF"},
      {"ssh: unable to authenticate", cc::ErrSSHHandshake(), false,
       "device 10.0.0.5:[22 2222] authenticate failed - failedConnect:map[ssh:false]: ssh: "
       "unable to authenticate"},
      {"context deadline exceeded", tolmapi::ErrDeadlineExceeded(), false,
       "device 10.0.0.5:[22 2222] authenticate failed - failedConnect:map[ssh:false]: context "
       "deadline exceeded"},
      {"Invalid username or password", cc::ErrLoginRefused(), false,
       "device 10.0.0.5:[22 2222] authenticate failed - failedConnect:map[ssh:false]: Invalid "
       "username or password"},
      {"dial tcp 10.0.0.5:22: connect: connection refused", nullptr, true,
       "device 10.0.0.5:[22 2222] connect failed - failedConnect:map[ssh:true]: dial tcp "
       "10.0.0.5:22: connect: connection refused"},
      // A text that only reads like a credential problem (a device's banner, say) is none.
      {"ssh: HANDSHAKE FAILED: unable to authenticate", nullptr, true,
       "device 10.0.0.5:[22 2222] connect failed - failedConnect:map[ssh:true]: ssh: HANDSHAKE "
       "FAILED: unable to authenticate"},
  };
  for (const auto& c : cases) {
    ssh_.calls.clear();
    ssh_.answers = {Failure(c.error, c.kind)};
    auto dev = Device({{"sshport", "22,2222"}});
    auto failed = NewFailedConnect(*dev);
    auto r = GetConnClient(Context(), failed, dev, Credential(access_ns::CredentialTypeSSHPKI));
    ASSERT_NE(r.err, nullptr) << c.error;
    EXPECT_EQ(r.err->Error(), c.reported);
    EXPECT_EQ(failed["ssh"], c.marks_failed) << c.error;
    EXPECT_EQ(r.protocol, "unknown");
    EXPECT_EQ(dev->DeviceProtocol, "unknown");
    EXPECT_EQ(r.dsdc,
              "*** attempting cred - host: 10.0.0.5 container:  user: admin accessid: "
              "a-cred\n - trying ssh (port [22 2222]): error: " +
                  c.error + "\n");
    ASSERT_EQ(ssh_.calls.size(), 1u);
    EXPECT_EQ(ssh_.calls[0].ports, (std::vector<int64_t>{22, 2222}));
    EXPECT_EQ(ssh_.calls[0].timeout, 1800s);
    EXPECT_EQ(ssh_.calls[0].connect_timeout, 120s);
  }
}

TEST_F(GetConnClientTest, TelnetFailuresAreClassifiedByTheirKind) {
  struct Case {
    std::string error;
    library::errors::PlainErr kind;
    bool marks_failed;
    std::string reported;
  } cases[] = {
      // The telnet client's own failures for a port that cannot be dialled, a device that hangs
      // up at once and one that shows no password prompt.
      {"failed to retry dial connection to 10.0.0.5:23\n: dial tcp 10.0.0.5:23: connect: "
       "connection refused",
       cc::ErrDialFailed(), true,
       "failed to telnet connect to: 10.0.0.5:[23]: failed to telnet connect - 10.0.0.5:[23]: "
       "failed to retry dial connection to 10.0.0.5:23\n: dial tcp 10.0.0.5:23: connect: "
       "connection refused"},
      {"no login prompt, timedout:false, connection closed\n\trecieved:\n", cc::ErrNoLoginPrompt(),
       true,
       "failed to telnet connect to: 10.0.0.5:[23]: failed to telnet connect - 10.0.0.5:[23]: "
       "no login prompt, timedout:false, connection closed\n\trecieved:\n"},
      {"unknown login/password prompt", cc::ErrUnknownLoginPrompt(), true,
       "failed to telnet connect to: 10.0.0.5:[23]: failed to telnet connect - 10.0.0.5:[23]: "
       "unknown login/password prompt"},
      {"invalid username or password", cc::ErrLoginRefused(), false,
       "failed to telnet connect to: 10.0.0.5:[23]: failed to telnet authenticate - "
       "10.0.0.5:[23] authenticate failed: invalid username or password"},
      // Any other failure leaves the map as it was, whatever its text says.
      {"Connection Failed", nullptr, false,
       "failed to telnet connect to: 10.0.0.5:[23]: Connection Failed"},
      {"unknown login/password prompt", nullptr, false,
       "failed to telnet connect to: 10.0.0.5:[23]: unknown login/password prompt"},
  };
  for (const auto& c : cases) {
    telnet_.calls.clear();
    telnet_.answers = {Failure(c.error, c.kind)};
    auto dev = Device({{"telnetport", "23"}});
    auto failed = NewFailedConnect(*dev);
    auto r = GetConnClient(Context(), failed, dev, Credential(access_ns::CredentialTypeUserPass));
    ASSERT_NE(r.err, nullptr);
    EXPECT_EQ(r.err->Error(), c.reported);
    EXPECT_EQ(failed, (FailedConnect{{"telnet", c.marks_failed}})) << c.error;
    EXPECT_NE(r.dsdc.find(" - trying telnet (port [23]): error: " + c.error + "\n"),
              std::string::npos);
  }
}

TEST_F(GetConnClientTest, ProtocolsAreTriedInOrderAsTheCredentialAllows) {
  auto both = Device({{"sshport", "22"}, {"telnetport", "23,2323"}});

  // A private key tries SSH only; telnet needs a user name and password.
  ssh_.answers = {library::errors::Error("connection refused")};
  auto failed = NewFailedConnect(*both);
  auto r = GetConnClient(Context(), failed, both, Credential(access_ns::CredentialTypeSSHPKI));
  EXPECT_NE(r.err, nullptr);
  EXPECT_TRUE(telnet_.calls.empty());

  // A user name and password falls back to telnet when SSH fails; the winner stays in the cell.
  ssh_.calls.clear();
  ssh_.answers = {Failure("ssh: unable to authenticate", cc::ErrSSHHandshake())};
  telnet_.answers = {nullptr};
  failed = NewFailedConnect(*both);
  Context ctx = tolmapi::UpdateConnClient(Context(), nullptr);
  auto access = Credential(access_ns::CredentialTypeUserPass);
  r = GetConnClient(ctx, failed, both, access);
  ASSERT_EQ(r.err, nullptr);
  EXPECT_EQ(r.protocol, "telnet");
  EXPECT_EQ(r.port, 23);
  EXPECT_EQ(both->DeviceProtocol, "telnet");
  EXPECT_EQ(failed, (FailedConnect{{"ssh", false}, {"telnet", false}}));
  EXPECT_EQ(telnet_.calls.at(0).ports, (std::vector<int64_t>{23, 2323}));
  EXPECT_EQ(tolmapi::GetConnClient(ctx)->GetConnProtocolType(), "telnet");
  EXPECT_EQ(tolmapi::GetAccess(r.ctx), access);
  EXPECT_EQ(r.dsdc,
            "*** attempting cred - host: 10.0.0.5 container:  user: admin accessid: a-cred\n"
            " - trying ssh (port [22]): error: ssh: unable to authenticate\n"
            " - trying telnet (port [23 2323]): success!\n");

  // SSH that connects wins at once.
  ssh_.calls.clear();
  ssh_.answers = {nullptr};
  r = GetConnClient(Context(), failed, both, access);
  ASSERT_EQ(r.err, nullptr);
  EXPECT_EQ(r.protocol, "ssh");
  EXPECT_EQ(r.port, 22);
  EXPECT_EQ(telnet_.calls.size(), 1u);

  // Without a connector (its client is not part of this program) the protocol fails to
  // connect.
  SetConnector("ssh", nullptr);
  auto ssh_only = Device({{"sshport", "22"}});
  failed = NewFailedConnect(*ssh_only);
  r = GetConnClient(Context(), failed, ssh_only, access);
  ASSERT_NE(r.err, nullptr);
  EXPECT_NE(r.err->Error().find("no ssh client in this program"), std::string::npos);
  EXPECT_TRUE(failed.AllFailed());
}

TEST_F(GetConnClientTest, ATransportFailureIsSkippedByTheNextCredential) {
  auto dev = Device({{"sshport", "22"}});
  auto failed = NewFailedConnect(*dev);
  EXPECT_FALSE(failed.AllFailed());
  ssh_.answers = {library::errors::Error("dial tcp: i/o timeout")};
  auto first = GetConnClient(Context(), failed, dev, Credential(access_ns::CredentialTypeUserPass));
  EXPECT_NE(first.err, nullptr);
  EXPECT_TRUE(failed.AllFailed());

  auto second =
      GetConnClient(Context(), failed, dev, Credential(access_ns::CredentialTypeUserPass, "next"));
  EXPECT_EQ(ssh_.calls.size(), 1u);
  EXPECT_EQ(second.dsdc,
            "*** attempting next - host: 10.0.0.5 container:  user: admin accessid: a-next\n"
            " - already failed to connect - skipping ssh (port [22]): ");
  ASSERT_NE(second.err, nullptr);
  EXPECT_EQ(second.err->Error(), "failed to connect");
  EXPECT_EQ(second.err->UIMsg(), "failed to connect");
  EXPECT_EQ(second.protocol, "unknown");
}

TEST_F(GetConnClientTest, LocalCredentialReachesOnlyHostsServedHere) {
  auto local = Credential(access_ns::CredentialTypeLocal);

  // An SSH device that is no collector, agent or proxy.
  auto plain = Device({{"sshport", "22"}});
  auto failed = NewFailedConnect(*plain);
  auto r = GetConnClient(Context(), failed, plain, local);
  ASSERT_NE(r.err, nullptr);
  EXPECT_EQ(r.err->Error(), "failed to connect");
  EXPECT_EQ(plain->DeviceProtocol, "unknown");
  EXPECT_TRUE(ssh_.calls.empty());

  collector::config::CollectorConfig own;
  own.MergeID = "aa:bb";
  collector::config::SetCollector(own);
  struct Case {
    std::map<std::string, std::string> props;
    std::string protocol;
    std::string tried;
  } reached[] = {
      {{{"iscollector", "true"}}, "collector", " - trying collector: success!\n"},
      {{{"iscollector", "true"}, {"collectormergeid", "aa:bb"}},
       "collector",
       " - trying collector: success!\n"},
      {{{"isproxy", "true"}}, "proxy", " - trying proxy: success!\n"},
  };
  for (const auto& c : reached) {
    auto dev = Device(c.props);
    FailedConnect none;
    r = GetConnClient(Context(), none, dev, local);
    ASSERT_EQ(r.err, nullptr) << c.protocol;
    EXPECT_EQ(r.protocol, c.protocol);
    EXPECT_EQ(dev->DeviceProtocol, c.protocol);
    EXPECT_EQ(none, (FailedConnect{{c.protocol, false}}));
    EXPECT_TRUE(r.dsdc.ends_with(c.tried)) << r.dsdc;
    EXPECT_NE(
        std::dynamic_pointer_cast<cc::localclient::LocalClient>(tolmapi::GetConnClient(r.ctx)),
        nullptr);
  }

  // A collector device that names another collector is refused.
  auto other = Device({{"iscollector", "true"}, {"collectormergeid", "cc:dd"}});
  FailedConnect none;
  r = GetConnClient(Context(), none, other, local);
  ASSERT_NE(r.err, nullptr);
  const std::string text =
      "DevicePropertiesCollectorMergeID does not match collector - Properties.MergeID:cc:dd "
      "Config.MergeID:aa:bb";
  EXPECT_EQ(r.err->Error(), text);
  EXPECT_EQ(r.protocol, "");
  EXPECT_TRUE(r.dsdc.ends_with(" - trying collector: error: " + text + "\n"));
  EXPECT_EQ(tolmapi::GetConnClient(r.ctx), nullptr);
  EXPECT_TRUE(none.empty());
}

TEST(FailedConnectTest, MadeFromThePortPropertiesOfTheDevice) {
  DeviceConfig bare;
  EXPECT_TRUE(NewFailedConnect(bare).empty());
  EXPECT_TRUE(NewFailedConnect(bare).AllFailed());
  DeviceConfig both;
  both.Properties["sshport"] = "22";
  both.Properties["telnetport"] = "23";
  auto failed = NewFailedConnect(both);
  EXPECT_EQ(failed, (FailedConnect{{"ssh", false}, {"telnet", false}}));
  failed["ssh"] = true;
  EXPECT_FALSE(failed.AllFailed());
  failed["telnet"] = true;
  EXPECT_TRUE(failed.AllFailed());
}

}  // namespace
}  // namespace collector::client
