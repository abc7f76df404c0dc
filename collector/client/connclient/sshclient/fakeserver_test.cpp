// The clients against the small libssh server, for what OpenSSH's server does not do: refuse
// exec requests, end a command without an exit status or by a signal, ask keyboard-interactive
// questions, greet with a login dialogue.
#include <gtest/gtest.h>

#include "collector/client/connclient/failures.h"
#include "collector/client/connclient/sshclient/sshclient.h"
#include "collector/client/connclient/sshclient/sshtest_test.h"
#include "tools/fakesshd/fakesshd.h"

namespace collector::client::connclient::sshclient {
namespace {

namespace fakesshd = tools::fakesshd;

class FakeServerTest : public SSHTest {
 protected:
  std::unique_ptr<fakesshd::Server> Start(const std::vector<std::string>& args) {
    auto started = fakesshd::Server::Start(args, "admin", "s3cret-pw");
    EXPECT_TRUE(started.err.empty()) << started.err;
    return std::move(started.server);
  }

  // Runs one command in exec mode on a fresh "commandmulti" connection.
  ExecuteCommandResult Run(const fakesshd::Server& server, const ExecuteCommandOptions& options) {
    auto device = Device("commandmulti");
    auto made = Connect(Ctx(device), device, server.port(), "admin", "s3cret-pw");
    EXPECT_EQ(made.err, nullptr) << made.err->Error();
    if (made.err) return {};
    auto client = api::GetConnClient(made.ctx);
    auto r = client->ExecuteCommand(made.ctx, "show version", options);
    (void)client->Close(made.ctx, true);
    return r;
  }
};

TEST_F(FakeServerTest, RefusedExecIsSendRequestError) {
  auto server = Start({"--exec", "refused"});
  ASSERT_NE(server, nullptr);
  auto r = Run(*server, {});
  ASSERT_NE(r.err, nullptr);
  EXPECT_EQ(r.err->Error(), "SendRequestError: ssh: command \"show version\" failed");
  EXPECT_TRUE(library::errors::Is(r.err, SendRequestError()));
  EXPECT_EQ(r.content, "");
  EXPECT_EQ(r.exitCode, 0);
}

TEST_F(FakeServerTest, CommandWithoutExitStatus) {
  auto server = Start({"--exec", "no-exit-status"});
  ASSERT_NE(server, nullptr);
  auto r = Run(*server, {});
  ASSERT_NE(r.err, nullptr);
  // The warning is logged; the error returned is the one it carries.
  EXPECT_EQ(r.err->Error(), "wait: remote command exited without exit status or exit signal");
  EXPECT_TRUE(library::errors::Is(r.err, ErrExitMissing()));
  EXPECT_NE(log_->Text().find("RunCommand ExitMissingError - err:wait: remote command exited "
                              "without exit status or exit signal"),
            std::string::npos);
  EXPECT_EQ(r.content, "");
  // With the option the output is taken as it is.
  ExecuteCommandOption ignore;
  ignore.IgnoreExitMissingError = true;
  auto kept = Run(*server, {ignore});
  EXPECT_EQ(kept.err, nullptr);
  EXPECT_EQ(kept.content, "ran show version");
  EXPECT_EQ(kept.exitCode, 0);
}

TEST_F(FakeServerTest, HangUpIsExitCode129) {
  auto server = Start({"--exec", "sighup"});
  ASSERT_NE(server, nullptr);
  auto r = Run(*server, {});
  ASSERT_NE(r.err, nullptr);
  EXPECT_EQ(r.err->Error(), "RunCommand returning error due to ssh exitcode 129");
  EXPECT_EQ(r.exitCode, 129);
  EXPECT_EQ(r.content, "");
}

TEST_F(FakeServerTest, KeyboardInteractiveAnswersEveryQuestionWithThePassword) {
  for (const std::string auth : {"kbd3", "kbd0"}) {
    SCOPED_TRACE(auth);
    auto server = Start({"--auth", auth});
    ASSERT_NE(server, nullptr);
    auto r = Run(*server, {});
    EXPECT_EQ(r.err, nullptr);
    EXPECT_EQ(r.content, "ran show version");
    const std::string questions = auth == "kbd3"
                                      ? "SSH KeyboardInteractive questions:[Password:  Again:  "
                                        "Once more: ]"
                                      : "SSH KeyboardInteractive questions:[]";
    EXPECT_NE(log_->Text().find(questions), std::string::npos) << log_->Text();
    EXPECT_EQ(log_->Text().find("s3cret-pw"), std::string::npos);
  }
}

TEST_F(FakeServerTest, GreetingThatAsksForTheUserNameLogsIn) {
  auto server = Start({"--greeting-login"});
  ASSERT_NE(server, nullptr);
  auto device = Device("shell");
  auto made = Connect(Ctx(device), device, server->port(), "admin", "s3cret-pw");
  ASSERT_EQ(made.err, nullptr) << log_->Text();
  auto shell = std::dynamic_pointer_cast<SSHShellClient>(api::GetConnClient(made.ctx));
  ASSERT_NE(shell, nullptr);
  EXPECT_EQ(shell->GetCurrentPrompt(), "fake#");
  auto r = shell->ExecuteCommand(made.ctx, "show clock", {});
  ASSERT_EQ(r.err, nullptr);
  EXPECT_EQ(r.content, "output of show clock");
  EXPECT_EQ(log_->Text().find("s3cret-pw"), std::string::npos);
  (void)shell->Close(made.ctx, true);
}

TEST_F(FakeServerTest, SendlnWritesTheCarriageReturnLineEnd) {
  auto server = Start({});
  ASSERT_NE(server, nullptr);
  auto device = Device("shell");
  auto made = Connect(Ctx(device), device, server->port(), "admin", "s3cret-pw");
  ASSERT_EQ(made.err, nullptr);
  auto shell = std::dynamic_pointer_cast<SSHShellClient>(api::GetConnClient(made.ctx));
  ASSERT_NE(shell, nullptr);
  // The server ends a line at the carriage return: the command line is answered at once.
  auto r = shell->Sendln(made.ctx, "ping", 3s, false, {"fake#"});
  EXPECT_FALSE(r.timedout);
  EXPECT_NE(r.output.find("output of ping"), std::string::npos) << r.output;
  // An empty text writes nothing and only waits.
  auto quiet = shell->Sendln(made.ctx, "", 300ms, false, {"never"});
  EXPECT_TRUE(quiet.timedout);
  EXPECT_EQ(quiet.output, "");
  (void)shell->Close(made.ctx, true);
  // A closed shell's queue reads as the end of the output.
  auto gone = shell->GetReadChan().ReceiveFor(2s);
  EXPECT_EQ(gone.status, library::chans::Status::kClosed);
}

}  // namespace
}  // namespace collector::client::connclient::sshclient
