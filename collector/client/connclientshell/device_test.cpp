// The engine against the fake network device on a pseudo-terminal.

#include <gtest/gtest.h>

#include "collector/client/connclient/failures.h"
#include "collector/client/connclientshell/connclientshell.h"
#include "collector/client/connclientshell/shelltest_test.h"
#include "internal/tolmapi/tolmapi.h"

namespace collector::client::connclientshell {
namespace {

using namespace std::chrono_literals;
namespace api = internal::tolmapi;
using connclient::ExecuteCommandOption;

class DeviceTest : public ShellTest {};

TEST_F(DeviceTest, LoginAfterTheBannerThenPromptDiscovery) {
  auto shell = StartDevice({"--banner", "Authorised access only", "--user", "admin secret"},
                           {"admin", EncryptedString("secret"), {}});
  // The client waits for a login or password prompt and hands over what it saw.
  auto banner = Expect(ctx_, *shell, 5s, false, CombinedPrompts());
  ASSERT_FALSE(banner.timedout);
  EXPECT_NE(banner.output.find("Authorised access only"), std::string::npos);
  ASSERT_EQ(ShellLogin(ctx_, *shell, banner.output, "admin", EncryptedString("secret")), nullptr);
  auto found = GetPrompt(ctx_, *shell);
  ASSERT_EQ(found.err, nullptr);
  EXPECT_EQ(found.prompt, "router1>");
  EXPECT_EQ(shell->GetCurrentPrompt(), "router1>");
  EXPECT_FALSE(shell->IsClosed());
  // The password was typed, and masked in the transcript.
  EXPECT_NE(shell->Typed().find("secret"), std::string::npos);
  EXPECT_EQ(raw_->Get().find("secret"), std::string::npos);
}

TEST_F(DeviceTest, LoginWithoutInitialOutputSendsALineEndFirst) {
  auto shell = StartDevice({"--user", "admin secret"}, {"admin", EncryptedString("secret"), {}});
  ASSERT_EQ(ShellLogin(ctx_, *shell, "", "admin", EncryptedString("secret")), nullptr);
  EXPECT_EQ(GetPrompt(ctx_, *shell).prompt, "router1>");
}

TEST_F(DeviceTest, WrongPasswordClosesTheShell) {
  auto shell = StartDevice({"--user", "admin secret"}, {"admin", EncryptedString("wrong-pw"), {}});
  auto err = ShellLogin(ctx_, *shell, "", "admin", EncryptedString("wrong-pw"));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "invalid username or password");
  EXPECT_TRUE(library::errors::Is(err, collector::client::connclient::ErrLoginRefused()));
  EXPECT_TRUE(shell->IsClosed());
}

TEST_F(DeviceTest, NoPasswordPromptAfterTheUserName) {
  // A device that asks for the user name and then never for a password.
  auto shell = StartDevice({"--login-prompt", "Username: ", "--user", "admin secret"},
                           {"admin", EncryptedString("secret"), {}});
  SetTiming([] {
    auto t = Fast();
    t.login_wait = 300ms;
    return t;
  }());
  auto err = ShellLogin(ctx_, *shell, "Username: ", "", EncryptedString("secret"));
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(err->Error().starts_with("unknown login/password prompt\n\treceived:\n"))
      << err->Error();
  EXPECT_TRUE(library::errors::Is(err, collector::client::connclient::ErrUnknownLoginPrompt()));
}

TEST_F(DeviceTest, ColouredPromptIsFoundClean) {
  auto shell = StartDevice({"--color", "--privileged"}, {});
  auto found = GetPrompt(ctx_, *shell);
  ASSERT_EQ(found.err, nullptr);
  EXPECT_EQ(found.prompt, "router1#");
  // A prompt the device still shows is confirmed with one line end.
  const auto typed = shell->Typed().size();
  EXPECT_EQ(GetPrompt(ctx_, *shell).prompt, "router1#");
  EXPECT_EQ(shell->Typed().size() - typed, 1u);
}

TEST_F(DeviceTest, PromptThatKeepsChangingIsNotFound) {
  auto t = Fast();
  t.prompt_wait = 100ms;
  t.flush_quiet = 60ms;
  SetTiming(t);
  auto shell = StartDevice({"--privileged"}, {});
  ASSERT_EQ(GetPrompt(ctx_, *shell).prompt, "router1#");
  ASSERT_EQ(shell->Send(ctx_, "slow 0 150\r"), nullptr);  // a new last line every 150 ms
  auto found = GetPrompt(ctx_, *shell);
  ASSERT_NE(found.err, nullptr);
  EXPECT_EQ(found.err->Error(), "failed to determine prompt after 10 retries");
  EXPECT_TRUE(found.timedout);
  EXPECT_EQ(found.prompt, "router1#");  // the current prompt is left as it was
}

TEST_F(DeviceTest, PagedRunningConfigIsReadWholeAndClean) {
  auto shell = StartDevice({"--privileged", "--page-lines", "7", "--config-lines", "40"}, {});
  auto r = shell->ExecuteCommand(ctx_, "show running-config", {});
  ASSERT_EQ(r.err, nullptr);
  EXPECT_FALSE(r.timedout);
  EXPECT_EQ(r.exitCode, 0);
  // What the device prints with paging off, less its echo and prompt.
  auto flat = StartDevice({"--privileged", "--page-lines", "0", "--config-lines", "40"}, {});
  auto whole = flat->ExecuteCommand(ctx_, "show running-config", {});
  ASSERT_EQ(whole.err, nullptr);
  EXPECT_EQ(r.content, whole.content);
  EXPECT_TRUE(r.content.starts_with("Building configuration...\n")) << r.content;
  EXPECT_TRUE(r.content.ends_with("\nend")) << r.content;
  EXPECT_EQ(std::count(r.content.begin(), r.content.end(), '\n'), 39);
  EXPECT_EQ(r.content.find("More"), std::string::npos);
  EXPECT_EQ(r.content.find('\b'), std::string::npos);
  EXPECT_EQ(r.content.find("router1#"), std::string::npos);
}

TEST_F(DeviceTest, FlushingReadAnswersThePager) {
  auto shell = StartDevice({"--privileged", "--page-lines", "3", "--config-lines", "8"}, {});
  ASSERT_EQ(GetPrompt(ctx_, *shell).err, nullptr);
  ASSERT_EQ(shell->Send(ctx_, "show running-config\r"), nullptr);
  auto flushed = FlushingRead(ctx_, *shell);
  ASSERT_EQ(flushed.err, nullptr);
  EXPECT_EQ(flushed.output.find("More"), std::string::npos) << flushed.output;
  EXPECT_TRUE(flushed.output.ends_with("end\nrouter1#")) << flushed.output;
  EXPECT_NE(flushed.output.find("hostname router1\n!\ninterface"), std::string::npos)
      << flushed.output;
}

TEST_F(DeviceTest, UnknownCommandGivesTheDevicesAnswer) {
  auto shell = StartDevice({"--privileged"}, {});
  auto r = shell->ExecuteCommand(ctx_, "show nothing", {});
  ASSERT_EQ(r.err, nullptr);
  EXPECT_FALSE(r.timedout);
  EXPECT_EQ(r.content, "        ^\n% Invalid input detected at '^' marker.");
}

struct EnableCase {
  std::string name;
  std::vector<std::string> args;
  std::string privileged;
  std::string mode;  // "enablemode" afterwards
};

TEST_F(DeviceTest, EnableModes) {
  const std::vector<EnableCase> cases = {
      {"no password", {}, "", "nopassword"},
      {"password", {"--enable-password", "cisco"}, "cisco", "password"},
      {"already privileged", {"--privileged"}, "", "autoenabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto shell = StartDevice(c.args, {"", {}, EncryptedString(c.privileged)});
    Context ctx = Session();
    const auto sudo = Sudo();
    auto r = shell->ExecuteCommand(ctx, "show running-config", {sudo});
    ASSERT_EQ(r.err, nullptr);
    EXPECT_FALSE(r.timedout);
    EXPECT_TRUE(r.usedPrivileged);
    EXPECT_TRUE(r.content.starts_with("Building configuration...")) << r.content;
    EXPECT_EQ(api::GetEnableMode(r.ctx), c.mode);
    EXPECT_TRUE(api::GetIsEnabled(r.ctx));
    EXPECT_EQ(shell->GetCurrentPrompt(), "router1#");
    // The next privileged command on the same shell sends no enable.
    const auto typed = shell->Typed().size();
    auto again = shell->ExecuteCommand(r.ctx, "show running-config", {sudo});
    ASSERT_EQ(again.err, nullptr);
    EXPECT_EQ(again.content, r.content);
    EXPECT_EQ(shell->Typed().find("enable", typed), std::string::npos);
  }
}

TEST_F(DeviceTest, EnableRefused) {
  auto shell = StartDevice({"--enable-password", "cisco"}, {"", {}, EncryptedString("wrong")});
  Context ctx = Session();
  auto sudo = Sudo();
  auto r = shell->ExecuteCommand(ctx, "show running-config", {sudo});
  EXPECT_EQ(r.err, nullptr);
  EXPECT_TRUE(r.timedout);
  EXPECT_EQ(r.content, "");
  EXPECT_EQ(api::GetEnableMode(r.ctx), "password");
  EXPECT_FALSE(api::GetIsEnabled(r.ctx));
  EXPECT_NE(log_->Text().find("Invalid privilege password"), std::string::npos);
  EXPECT_EQ(log_->Text().find("wrong"), std::string::npos);
  // The prompt came back: the shell goes on in the user mode.
  auto next = shell->ExecuteCommand(r.ctx, "show version", {});
  EXPECT_EQ(next.err, nullptr);
  EXPECT_EQ(shell->GetCurrentPrompt(), "router1>");
}

TEST_F(DeviceTest, PrivilegeRefusedForAUserCredential) {
  // A container's host may allow elevation where the credential on the device does not.
  device_->PrivilegeType = "user";
  device_->HostPrivilegeType = "sudo";
  device_->ContainerID = "web";
  device_->ContainerProtocol = "unlisted";
  auto shell = StartDevice({}, {});
  Context ctx = Session();
  auto sudo = Sudo();
  auto r = shell->ExecuteCommand(ctx, "show running-config", {sudo});
  ASSERT_NE(r.err, nullptr);
  EXPECT_EQ(r.err->Error(), "privileged command not permitted for this access credential");
  EXPECT_TRUE(r.usedPrivileged);
  EXPECT_EQ(shell->Typed().find("enable"), std::string::npos);
  EXPECT_FALSE(api::GetIsEnabled(r.ctx));

  // Told to ignore the privilege type, the elevation goes ahead.
  sudo.IgnorePrivilegeType = true;
  auto raised = shell->ExecuteCommand(ctx, "show running-config", {sudo});
  ASSERT_EQ(raised.err, nullptr);
  EXPECT_TRUE(api::GetIsEnabled(raised.ctx));
  EXPECT_TRUE(raised.content.starts_with("Building configuration...")) << raised.content;
}

TEST_F(DeviceTest, EnableAloneIsNotSentTwice) {
  auto shell = StartDevice({"--enable-password", "cisco"}, {"", {}, EncryptedString("cisco")});
  Context ctx = Session();
  auto sudo = Sudo();
  auto r = shell->ExecuteCommand(ctx, "enable", {sudo});
  ASSERT_EQ(r.err, nullptr);
  EXPECT_FALSE(r.timedout);
  EXPECT_EQ(r.content, "");
  const std::string typed = shell->Typed();
  EXPECT_EQ(typed.find("enable"), typed.rfind("enable"));
  EXPECT_EQ(GetPrompt(r.ctx, *shell).prompt, "router1#");
}

TEST_F(DeviceTest, ConfigurationModeChangesThePrompt) {
  struct Case {
    std::string name;
    std::string regex;
    std::chrono::nanoseconds limit;
    bool extra_read;
  };
  const std::vector<Case> cases = {
      // The read waits its time for the old prompt, an extra read brings nothing, and a new
      // discovery finds the changed prompt.
      {"without a prompt expression", "", 500ms, true},
      // The expression sees the changed prompt at once.
      {"with a prompt expression", R"((?P<base>[A-Za-z0-9-]+)(?P<symbol>\(config\)#|#|>)$)", 20s,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    device_->PromptRegex = c.regex;
    log_->Take();
    auto shell = StartDevice({"--privileged"}, {});
    ExecuteCommandOption limit;
    limit.Timeout = c.limit;
    auto r = shell->ExecuteCommand(ctx_, "configure terminal", {limit});
    ASSERT_EQ(r.err, nullptr);
    EXPECT_FALSE(r.timedout);
    EXPECT_EQ(shell->GetCurrentPrompt(), "router1(config)#");
    EXPECT_EQ(r.content, "Enter configuration commands, one per line.  End with CNTL/Z.");
    EXPECT_EQ(log_->Text().find("doing extra read") != std::string::npos, c.extra_read);
    auto back = shell->ExecuteCommand(ctx_, "end", {limit});
    ASSERT_EQ(back.err, nullptr);
    EXPECT_EQ(shell->GetCurrentPrompt(), "router1#");
  }
}

TEST_F(DeviceTest, TimeOutFollowedByExtraReads) {
  auto shell = StartDevice({"--privileged"}, {});
  ExecuteCommandOption quick;
  quick.Timeout = 300ms;
  // Printing for longer than the limit, then back at the prompt within the extra reads.
  auto r = shell->ExecuteCommand(ctx_, "slow 6 100", {quick});
  ASSERT_EQ(r.err, nullptr);
  EXPECT_FALSE(r.timedout);
  EXPECT_EQ(r.content, "line 1\nline 2\nline 3\nline 4\nline 5\nline 6");
  EXPECT_NE(log_->Text().find("doing extra read - attempt:1"), std::string::npos);

  // Never back at the prompt: timed out after four extra reads, with what came, and no error.
  log_->Take();
  auto endless = shell->ExecuteCommand(ctx_, "slow 0 50", {quick});
  EXPECT_EQ(endless.err, nullptr);
  EXPECT_TRUE(endless.timedout);
  EXPECT_EQ(endless.exitCode, 0);
  EXPECT_TRUE(endless.content.find("line 1\nline 2") != std::string::npos) << endless.content;
  const std::string logged = log_->Text();
  EXPECT_NE(logged.find("doing extra read - attempt:4"), std::string::npos);
  EXPECT_EQ(logged.find("doing extra read - attempt:5"), std::string::npos);
  EXPECT_NE(logged.find("command execution timeout"), std::string::npos);
}

TEST_F(DeviceTest, EndlessOutputIsCapped) {
  auto t = Fast();
  t.max_output = 500;
  SetTiming(t);
  auto shell = StartDevice({"--privileged"}, {});
  ASSERT_EQ(GetPrompt(ctx_, *shell).err, nullptr);
  auto r = shell->Sendln(ctx_, "slow 0 1", 2s, true, {"router1#"});
  EXPECT_EQ(r.err, nullptr);
  EXPECT_TRUE(r.timedout);
  EXPECT_EQ(r.output.size(), 500u);
  EXPECT_NE(log_->Text().find("bytes dropped"), std::string::npos);
}

// A command's output past the bound: its content ends with the note that says it was cut, and
// a warning says so too.
TEST_F(DeviceTest, ACommandsOutputPastTheBoundSaysItWasCut) {
  auto t = Fast();
  t.max_output = 500;
  SetTiming(t);
  auto shell = StartDevice({"--privileged"}, {});
  ASSERT_EQ(GetPrompt(ctx_, *shell).err, nullptr);
  auto r = shell->ExecuteCommand(ctx_, "slow 300 0", {});
  EXPECT_NE(r.content.find("line 1\nline 2\n"), std::string::npos) << r.content;
  const auto note = r.content.rfind("\n[output cut: the command printed ");
  ASSERT_NE(note, std::string::npos) << r.content;
  EXPECT_TRUE(r.content.ends_with(" were dropped]")) << r.content;
  EXPECT_LE(note, 500u);
  EXPECT_NE(log_->Text().find(r.content.substr(note + 1) + " - cmd: slow 300 0"),
            std::string::npos);
}

// In pieces, the content held whole: paged output with the pager prompt mid-output, lines that
// come slowly, the device's error, the enable step, a command that never comes back, an output
// past the bound. Each form runs on a device of its own with the same settings.
TEST_F(DeviceTest, ContentInPiecesAsWhole) {
  struct Case {
    std::vector<std::string> args;
    std::string command;
    ExecuteCommandOption option;
    std::size_t max_output = 0;
  };
  ExecuteCommandOption quick;
  quick.Timeout = 300ms;
  const std::vector<Case> cases = {
      {{"--privileged", "--page-lines", "7", "--config-lines", "300"}, "show running-config", {}},
      {{"--privileged"}, "slow 12 40", {}},
      {{"--privileged"}, "bogus command", {}},
      {{"--enable-password", "cisco", "--page-lines", "5", "--config-lines", "30"},
       "show running-config",
       Sudo()},
      {{"--privileged"}, "slow 0 50", quick},
      {{"--privileged"}, "slow 300 0", {}, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto t = Fast();
    if (c.max_output > 0) t.max_output = c.max_output;
    SetTiming(t);
    const Credentials creds{"", {}, EncryptedString("cisco")};
    auto held = StartDevice(c.args, creds);
    auto read = StartDevice(c.args, creds);
    raw_->Update([](std::string& s) { s.clear(); });
    auto whole = held->ExecuteCommand(Session(), c.command, {c.option});
    const std::string whole_raw = raw_->Get();
    raw_->Update([](std::string& s) { s.clear(); });
    Taken sink;
    auto pieces = ExecuteCommandPieces(Session(), *read, c.command, {c.option}, sink);
    // The transcript holds what the reads kept, within the bound, in both forms (held whole, a
    // cut output goes on to the reads after a time-out).
    if (c.max_output > 0) {
      EXPECT_TRUE(whole_raw.starts_with(raw_->Get())) << raw_->Get();
      EXPECT_LE(raw_->Get().size(), c.max_output + 64);
    } else if (!whole.timedout) {
      EXPECT_EQ(raw_->Get(), whole_raw);
    }
    EXPECT_EQ(pieces.err ? pieces.err->Error() : "", whole.err ? whole.err->Error() : "");
    EXPECT_EQ(pieces.exitCode, whole.exitCode);
    EXPECT_EQ(pieces.usedPrivileged, whole.usedPrivileged);
    EXPECT_EQ(pieces.content, "");
    EXPECT_EQ(read->GetCurrentPrompt(), held->GetCurrentPrompt());
    if (c.max_output > 0) {
      // Held whole, the end of the output is lost with the prompt in it and the command reads
      // as timed out; in pieces the prompt is seen: the content is the bound's worth, less the
      // echo, and the note.
      EXPECT_FALSE(pieces.timedout);
      EXPECT_TRUE(sink.text.starts_with("line 1\nline 2\n")) << sink.text;
      const auto note = sink.text.rfind("\n[output cut: the command printed ");
      ASSERT_NE(note, std::string::npos) << sink.text;
      EXPECT_TRUE(sink.text.ends_with(" were dropped]")) << sink.text;
      EXPECT_LE(note, c.max_output);
      continue;
    }
    EXPECT_EQ(pieces.timedout, whole.timedout);
    if (!whole.timedout) {
      EXPECT_EQ(sink.text, whole.content);
    }
    if (c.command == "show running-config" && !c.option.Sudo) {
      // Handed over page by page, not at the end.
      EXPECT_GT(sink.writes, 10);
      EXPECT_EQ(sink.text.find("More"), std::string::npos);
    }
    if (whole.timedout) {
      // Not back at the prompt: what came, as it was read.
      EXPECT_NE(sink.text.find("line 1\nline 2"), std::string::npos) << sink.text;
    }
  }
}

TEST_F(DeviceTest, ReadOfAClosedShell) {
  auto shell = StartDevice({}, {});
  ASSERT_EQ(shell->Close(ctx_, true), nullptr);
  auto r = ReadUntil(ctx_, *shell, 1s, false, {">"});
  ASSERT_NE(r.err, nullptr);
  EXPECT_EQ(r.err->Error(), "connection closed");
  EXPECT_EQ(GetPrompt(ctx_, *shell).err->Error(), "Client is already closed");
  auto empty = shell->ExecuteCommand(ctx_, "", {});
  ASSERT_NE(empty.err, nullptr);
  EXPECT_EQ(empty.err->Error(), "Missing command line for execution");
}

}  // namespace
}  // namespace collector::client::connclientshell
