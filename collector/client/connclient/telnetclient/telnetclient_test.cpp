// The telnet client against real peers on 127.0.0.1: busybox telnetd with the fake network device
// as its login program, and a scripted device for the exact bytes.

#include "collector/client/connclient/telnetclient/telnetclient.h"

#include <gtest/gtest.h>

#include <future>

#include "collector/client/connclient/failures.h"
#include "collector/client/connclient/pieces.h"
#include "collector/client/connclient/semaphore.h"
#include "collector/client/connclient/testclient_test.h"
#include "collector/client/connclientshell/connclientshell.h"
#include "collector/client/connclientshell/shelltest_test.h"
#include "collector/log/capture_test.h"
#include "internal/tolmapi/tolmapi.h"
#include "library/clock/clock.h"
#include "library/runtime/runtime.h"
#include "tools/hostnet/hostnet.h"
#include "tools/testsshd/testsshd.h"
#include "tools/testsupport/wait.h"
#include "tools/testtelnetd/testtelnetd.h"

namespace collector::client::connclient::telnetclient {
namespace {

using namespace std::chrono_literals;
namespace api = internal::tolmapi;
namespace engine = collector::client::connclientshell;
namespace errors = library::errors;
using tools::testtelnetd::LoginDevice;
using Mode = LoginDevice::Mode;

std::string Text(const ErrMsg& err) { return err ? err->Error() : "<nil>"; }

// The slots of 127.0.0.1 in use; 0 before the first connection.
int64_t SlotsInUse() {
  auto sem = TelnetDeviceConnSemaphore().Lookup("127.0.0.1");
  return sem ? sem->Current.load() : 0;
}

class TelnetClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine::SetTiming(engine::Fast());
    Timing t;
    t.first_prompt_wait = 5s;
    t.attempt_wait = 50ms;
    t.dial_retry_wait = 50ms;
    SetTiming(t);
    log_ = collector::log::CaptureAllLevels();
    device_ = std::make_shared<DeviceConfig>();
    device_->Addr = "127.0.0.1";
    device_->DeviceType = "networkos";
    device_->PrivilegeType = "sudo";
    raw_ = api::NewCell<std::string>();
    ctx_ = api::UpdateConnClient(
        api::WithRaw(api::WithDeviceConfig(api::WithTraceID(Context(), "trace-telnet"), device_),
                     raw_),
        nullptr);
    slots_before_ = SlotsInUse();
  }
  void TearDown() override {
    if (auto c = api::GetConnClient(ctx_)) (void)c->Close(ctx_, true);
    EXPECT_EQ(SlotsInUse(), slots_before_) << "a slot was not given back";
    engine::ResetTiming();
    ResetTiming();
  }

  NewResult Connect(int port, const std::string& user = "admin",
                    const std::string& password = "secret") {
    return NewTelnetClient(ctx_, device_, port, user, EncryptedString(password),
                           EncryptedString("cisco"), 60s, 5s, library::runtime::Default());
  }
  std::shared_ptr<TelnetClient> Client(const Context& ctx) {
    return std::dynamic_pointer_cast<TelnetClient>(api::GetConnClient(ctx));
  }
  std::unique_ptr<LoginDevice> Device(std::vector<Mode> modes = {}) {
    std::string err;
    auto d = LoginDevice::Start(std::move(modes), &err);
    EXPECT_NE(d, nullptr) << err;
    return d;
  }

  std::shared_ptr<collector::log::CaptureWriter> log_;
  std::shared_ptr<DeviceConfig> device_;
  api::CellRef<std::string> raw_;
  Context ctx_;
  int64_t slots_before_ = 0;
};

TEST_F(TelnetClientTest, FullSessionAgainstBusyboxTelnetd) {
  auto [telnetd, err] = tools::testtelnetd::Server::Start(
      {"user admin secret", "enable-password cisco", "page-lines 7", "config-lines 30"});
  ASSERT_TRUE(err.empty()) << err;
  const int64_t connections = TotalConnectionCount();

  auto made = Connect(telnetd->port());
  ASSERT_EQ(made.err, nullptr) << Text(made.err) << "\n"
                               << raw_->Get() << "\nLOG\n"
                               << log_->Text();
  auto client = Client(made.ctx);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->GetConnProtocolType(), "telnet");
  EXPECT_EQ(client->GetConnType(), "shell");
  EXPECT_EQ(client->GetHostPort(), "127.0.0.1:" + std::to_string(telnetd->port()));
  EXPECT_EQ(client->GetCurrentPrompt(), "router1>");
  EXPECT_EQ(SlotsInUse(), slots_before_ + 1);
  EXPECT_EQ(TotalConnectionCount(), connections + 1);

  // A paged command that needs the enable mode.
  connclient::ExecuteCommandOption sudo;
  sudo.Sudo = true;
  const Context session = api::InitSessionContextStates(made.ctx);
  auto r = client->ExecuteCommand(session, "show running-config", {sudo});
  ASSERT_EQ(r.err, nullptr) << Text(r.err);
  EXPECT_FALSE(r.timedout);
  EXPECT_TRUE(r.usedPrivileged);
  EXPECT_TRUE(api::GetIsEnabled(r.ctx));
  EXPECT_EQ(client->GetCurrentPrompt(), "router1#");
  EXPECT_TRUE(r.content.starts_with("Building configuration...\n")) << r.content;
  EXPECT_TRUE(r.content.ends_with("\nend")) << r.content;
  EXPECT_EQ(std::count(r.content.begin(), r.content.end(), '\n'), 29) << r.content;
  EXPECT_EQ(r.content.find("More"), std::string::npos);

  // Neither password shows in the transcript or the log.
  for (const char* secret : {"secret", "cisco"}) {
    EXPECT_EQ(raw_->Get().find(secret), std::string::npos) << secret;
    EXPECT_EQ(log_->Text().find(secret), std::string::npos) << secret;
  }

  ASSERT_EQ(client->Close(made.ctx, true), nullptr);
  EXPECT_TRUE(client->IsClosed());
  EXPECT_EQ(SlotsInUse(), slots_before_);
  EXPECT_EQ(TotalConnectionCount(), connections);
  // A closed client's queue reads as the end of the output, after what was left in it.
  for (auto ch = client->GetReadChan();;) {
    auto b = ch.Receive();
    if (b) continue;
    EXPECT_EQ(b.status, library::chans::Status::kClosed);
    break;
  }
  EXPECT_EQ(client->Close(made.ctx, true), nullptr);
}

// In pieces, the content held whole, handed over page by page as it is read: the paged output of
// a privileged command, a device's error and an output past the bound.
TEST_F(TelnetClientTest, ContentInPiecesAsWhole) {
  auto [telnetd, err] = tools::testtelnetd::Server::Start(
      {"user admin secret", "enable-password cisco", "page-lines 7", "config-lines 200"});
  ASSERT_TRUE(err.empty()) << err;
  auto made = Connect(telnetd->port());
  ASSERT_EQ(made.err, nullptr) << Text(made.err);
  auto client = Client(made.ctx);
  ASSERT_NE(client, nullptr);
  connclient::ExecuteCommandOption sudo;
  sudo.Sudo = true;
  Context ctx = api::InitSessionContextStates(made.ctx);
  for (const std::string command : {"show running-config", "bogus", "slow 5 40"}) {
    SCOPED_TRACE(command);
    auto whole = client->ExecuteCommand(ctx, command, {sudo});
    ASSERT_EQ(whole.err, nullptr) << Text(whole.err);
    engine::Taken sink;
    auto pieces = ExecuteCommandPieces(*client, whole.ctx, command, {sudo}, sink);
    ASSERT_EQ(pieces.err, nullptr) << Text(pieces.err);
    EXPECT_FALSE(pieces.timedout);
    EXPECT_EQ(pieces.exitCode, whole.exitCode);
    EXPECT_EQ(pieces.content, "");
    EXPECT_EQ(sink.text, whole.content);
    if (command == "show running-config") {
      EXPECT_EQ(std::count(sink.text.begin(), sink.text.end(), '\n'), 199) << sink.text;
      EXPECT_GT(sink.writes, 10);
    }
    ctx = pieces.ctx;
  }
  for (const char* secret : {"secret", "cisco"}) {
    EXPECT_EQ(raw_->Get().find(secret), std::string::npos) << secret;
    EXPECT_EQ(log_->Text().find(secret), std::string::npos) << secret;
  }

  // Past the bound: the bound's worth, and the note.
  auto t = engine::Fast();
  t.max_output = 2000;
  engine::SetTiming(t);
  engine::Taken sink;
  auto cut = ExecuteCommandPieces(*client, ctx, "show running-config", {sudo}, sink);
  ASSERT_EQ(cut.err, nullptr) << Text(cut.err);
  EXPECT_TRUE(sink.text.starts_with("Building configuration...\n")) << sink.text;
  const auto note = sink.text.rfind("\n[output cut: the command printed ");
  ASSERT_NE(note, std::string::npos) << sink.text;
  EXPECT_LE(note, 2000u);
  EXPECT_TRUE(sink.text.ends_with(" were dropped]")) << sink.text;
  ASSERT_EQ(client->Close(made.ctx, true), nullptr);
}

TEST_F(TelnetClientTest, BytesOnTheWire) {
  auto device = Device();
  auto made = Connect(device->port());
  ASSERT_EQ(made.err, nullptr) << Text(made.err);
  auto client = Client(made.ctx);
  ASSERT_NE(client, nullptr);

  // The negotiation answered, then the user name and the password, each with CR LF.
  const std::string window = "\xff\xfa\x1f\xfe\xfe\xfe\xfe\xff\xf0";
  EXPECT_TRUE(device->Received(0).starts_with("\xff\xfb\x01\xff\xfb\x1f" + window +
                                              "\xff\xfd\x01\xff\xfd\x03"
                                              "admin\r\nsecret\r\n"))
      << device->Received(0);

  const std::size_t before = device->Received(0).size();
  auto sent = [&](std::size_t n) {
    (void)tools::testsupport::PollUntil([&] { return device->Received(0).size() >= before + n; },
                                        5s);
    return device->Received(0).substr(before);
  };
  ASSERT_EQ(client->Sendln(made.ctx, "show clock", 0s, false, {}).err, nullptr);
  ASSERT_EQ(client->Sendln(made.ctx, "\n", 0s, false, {}).err, nullptr);
  ASSERT_EQ(client->Sendln(made.ctx, "\x03", 0s, false, {}).err, nullptr);
  ASSERT_EQ(client->Send(made.ctx, ""), nullptr);
  ASSERT_EQ(client->Sendln(made.ctx, "", 0s, false, {}).err, nullptr);
  ASSERT_EQ(client->Send(made.ctx, "a\nb\xff\n"), nullptr);
  const std::string wire =
      "show clock\r\n\r\n\x03"
      "a\r\nb\xff\xff\r\n";
  EXPECT_EQ(sent(wire.size()), wire);

  // A four-byte UTF-8 character and an escaped 255 reach the byte queue whole.
  ASSERT_EQ(engine::FlushingRead(made.ctx, *client).err, nullptr);
  auto r = client->Sendln(made.ctx, "utf8", 3s, false, {"router1>"});
  ASSERT_EQ(r.err, nullptr);
  EXPECT_NE(r.output.find("\xf0\x9f\x98\x80\xff"), std::string::npos) << r.output;

  client->SetVar("tid", "42");
  client->SetVar("other", "x");
  EXPECT_EQ(client->GetVar("tid"), "42");
  EXPECT_EQ(client->GetVar("other"), "");
}

TEST_F(TelnetClientTest, AnOpenClientInTheCellIsKept) {
  auto device = Device();
  auto ssh = std::make_shared<TestClient>("ssh");
  const Context held = StoreConnClient(ctx_, ssh);
  auto made = NewTelnetClient(held, device_, device->port(), "admin", EncryptedString("secret"), {},
                              60s, 5s, library::runtime::Default());
  EXPECT_EQ(made.err, nullptr);
  EXPECT_EQ(api::GetConnClient(made.ctx), ssh);
  EXPECT_EQ(device->accepted(), 0);
  api::UpdateConnClient(held, nullptr);
}

TEST_F(TelnetClientTest, LoginRetriedOnlyAfterAConnectionError) {
  {
    // The device hangs up once the password came: the login is tried a second time.
    auto device = Device({Mode::kHangUpAfterPassword, Mode::kNormal});
    auto made = Connect(device->port());
    ASSERT_EQ(made.err, nullptr) << Text(made.err);
    EXPECT_EQ(device->accepted(), 2);
    EXPECT_NE(Client(made.ctx), nullptr);
    ASSERT_EQ(Client(made.ctx)->Close(made.ctx, true), nullptr);
  }
  {
    // Refused credentials are not tried again; the cell is empty afterwards.
    auto device = Device({Mode::kRefuse});
    auto made = Connect(device->port(), "admin", "wrong");
    ASSERT_NE(made.err, nullptr);
    EXPECT_EQ(made.err->Error(), "invalid username or password");
    EXPECT_TRUE(library::errors::Is(made.err, collector::client::connclient::ErrLoginRefused()));
    EXPECT_EQ(device->accepted(), 1);
    EXPECT_EQ(api::GetConnClient(made.ctx), nullptr);
    EXPECT_EQ(log_->Count("NewTelnetClient connection error:invalid username or password - "
                          "retry attempt:0"),
              1);
  }
  {
    // A device that hangs up at every login: two attempts, then the second one's error.
    auto device = Device({Mode::kHangUpAfterPassword});
    auto made = Connect(device->port());
    ASSERT_NE(made.err, nullptr);
    EXPECT_TRUE(made.err->Error().starts_with("connection error")) << Text(made.err);
    EXPECT_EQ(device->accepted(), 2);
  }
}

TEST_F(TelnetClientTest, NoLoginPromptWhenTheDeviceHangsUp) {
  auto device = Device({Mode::kCloseAtOnce});
  auto made = Connect(device->port());
  ASSERT_NE(made.err, nullptr);
  EXPECT_TRUE(made.err->Error().starts_with(
      "no login prompt, timedout:false, connection closed\n\trecieved:\n"))
      << Text(made.err);
  EXPECT_TRUE(library::errors::Is(made.err, collector::client::connclient::ErrNoLoginPrompt()));
  EXPECT_EQ(api::GetConnClient(made.ctx), nullptr);
}

TEST_F(TelnetClientTest, ServerDropFreesTheSlot) {
  auto device = Device();
  auto made = Connect(device->port());
  ASSERT_EQ(made.err, nullptr) << Text(made.err);
  auto client = Client(made.ctx);
  EXPECT_EQ(SlotsInUse(), slots_before_ + 1);
  // The device hangs up: the reader closes the client, which gives its slot back.
  ASSERT_EQ(client->Send(made.ctx, "quit\n"), nullptr);
  EXPECT_TRUE(tools::testsupport::PollUntil([&] { return SlotsInUse() == slots_before_; }));
  EXPECT_TRUE(client->IsClosed());
  EXPECT_EQ(SlotsInUse(), slots_before_);
}

TEST_F(TelnetClientTest, ReaderOnAFullQueueEndsOnClose) {
  auto device = Device();
  auto made = Connect(device->port());
  ASSERT_EQ(made.err, nullptr) << Text(made.err);
  auto client = Client(made.ctx);
  // More than the queue holds, and nobody reads.
  ASSERT_EQ(client->Send(made.ctx, "flood 100000\n"), nullptr);
  EXPECT_TRUE(tools::testsupport::PollUntil(
      [&] { return client->GetReadChan().Size() >= kReadChanCapacity; }));
  ASSERT_EQ(client->GetReadChan().Size(), kReadChanCapacity);
  // The waiting close returns once both tasks have ended.
  ASSERT_EQ(client->Close(made.ctx, true), nullptr);
  EXPECT_TRUE(client->IsClosed());
  EXPECT_EQ(SlotsInUse(), slots_before_);
}

TEST_F(TelnetClientTest, DialRetriedOnceThenTheClientWorks) {
  const int port = tools::testsshd::FreePort();
  Timing t = GetTiming();
  t.dial_retry_wait = 500ms;
  SetTiming(t);
  auto pending = std::async(std::launch::async, [&] { return Connect(port); });
  // The device comes up once the first dial has failed.
  ASSERT_TRUE(log_->WaitCount("failed to dial connection to"));
  std::string err;
  auto peer = tools::testtelnetd::ScriptedPeer::Start(&err, port);
  ASSERT_NE(peer, nullptr) << err;
  ASSERT_TRUE(peer->Accept());
  ASSERT_TRUE(peer->Send("\r\nUsername: "));
  EXPECT_EQ(peer->ReceiveUntil("\r\n"), "admin\r\n");
  ASSERT_TRUE(peer->Send("Password: "));
  EXPECT_EQ(peer->ReceiveUntil("\r\n"), "secret\r\n");
  ASSERT_TRUE(peer->Send("\r\nsw1#"));
  // The prompt discovery's line ends.
  for (int i = 0; i < 10 && pending.wait_for(0s) != std::future_status::ready; ++i) {
    if (!peer->ReceiveUntil("\r\n", 1s).empty()) {
      ASSERT_TRUE(peer->Send("\r\nsw1#"));
    }
  }
  auto made = pending.get();
  ASSERT_EQ(made.err, nullptr) << Text(made.err);
  EXPECT_EQ(Client(made.ctx)->GetCurrentPrompt(), "sw1#");
}

TEST_F(TelnetClientTest, DialFailsTwice) {
  const int port = tools::testsshd::FreePort();
  auto made = Connect(port);
  ASSERT_NE(made.err, nullptr);
  EXPECT_TRUE(made.err->Error().starts_with(
      "failed to retry dial connection to 127.0.0.1:" + std::to_string(port) + "\n: dial tcp"))
      << Text(made.err);
  EXPECT_TRUE(library::errors::Is(made.err, collector::client::connclient::ErrDialFailed()));
  EXPECT_EQ(api::GetConnClient(made.ctx), nullptr);
}

// A dial to an address that drops packets ends at the request's stop, long before its time limit,
// and at that limit: the slot is given back and no client is left in the cell.
TEST_F(TelnetClientTest, ADialThatNeverCompletesEndsAtTheStopAndAtItsTimeLimit) {
  tools::hostnet::DeafPort deaf;
  ASSERT_NE(deaf.port(), 0);
  struct Case {
    const char* name;
    bool stop;
    std::chrono::nanoseconds connect_timeout;
    const ErrMsg& want;
  };
  for (const Case& c : {Case{"stop", true, 1h, telnet::ErrCanceled()},
                        Case{"time limit", false, 100ms, telnet::ErrTimeout()}}) {
    (void)log_->Take();
    std::stop_source stop;
    const Context ctx = api::WithStop(ctx_, stop.get_token());
    auto pending = std::async(std::launch::async, [&] {
      return NewTelnetClient(ctx, device_, deaf.port(), "admin", EncryptedString("secret"),
                             EncryptedString("cisco"), 60s, c.connect_timeout,
                             library::runtime::Default());
    });
    if (c.stop) {
      ASSERT_TRUE(log_->WaitFor("connecting to: 127.0.0.1:" + std::to_string(deaf.port())));
      stop.request_stop();
    }
    ASSERT_EQ(pending.wait_for(30s), std::future_status::ready) << c.name;
    auto made = pending.get();
    EXPECT_TRUE(errors::Is(made.err, c.want)) << c.name << ": " << Text(made.err);
    EXPECT_EQ(api::GetConnClient(made.ctx), nullptr) << c.name;
    EXPECT_EQ(SlotsInUse(), slots_before_) << c.name;
  }
}

TEST(DialWithRetry, WaitsThreeSecondsOnTheClock) {
  ResetTiming();
  library::clock::FakeClock fake;
  const int port = tools::testsshd::FreePort();
  auto pending = std::async(std::launch::async, [&] {
    return detail::DialWithRetry(Context(), "127.0.0.1:" + std::to_string(port), 2s, fake);
  });
  ASSERT_TRUE(fake.BlockUntilWaiters(1));
  std::string err;
  auto peer = tools::testtelnetd::ScriptedPeer::Start(&err, port);
  ASSERT_NE(peer, nullptr) << err;
  fake.Advance(2999ms);
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  fake.Advance(1ms);
  auto r = pending.get();
  EXPECT_EQ(r.err, nullptr) << Text(r.err);
  EXPECT_TRUE(peer->Accept(1s));
}

}  // namespace
}  // namespace collector::client::connclient::telnetclient
