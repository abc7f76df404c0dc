#include "collector/command/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "collector/config/encrypt/encrypt.h"
#include "collector/executor/commandcontent/collect_test.h"
#include "collector/log/capture_test.h"
#include "collector/log/log.h"
#include "internal/tolmapi/tolmapi.h"
#include "platform/process/output.h"

namespace collector::command {
namespace {

using namespace std::chrono_literals;
namespace tolmapi = internal::tolmapi;

CommandRequest Sh(const std::string& line) {
  auto args = InitBashExecArgs(line, false);
  CommandRequest r;
  r.Executable = args.executable;
  r.Arguments = args.arguments;
  return r;
}

// The marker commands the wrapping puts around a command line.
std::string Wrapped(const std::string& body) {
  return "echo tolm\\\\_start;\n" + body + ";\necho tolm\\\\_end\\\\_$?\\\\_";
}

using Gathered = collector::executor::commandcontent::Collect;

TEST(ExecuteOSTest, ExitStatusAndOutput) {
  const Context ctx;
  struct Case {
    std::string line;
    int64_t exit_code;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"echo hello; exit 3", 3, "hello"},
      {"echo out; echo err >&2", 0, "out\nerr"},
      {Wrapped("echo inside; (exit 7)"), 7, "inside"},
      {"kill -9 $$", -1, ""},
  };
  for (const auto& c : cases) {
    auto [res, err] = ExecuteOS(ctx, Sh(c.line));
    EXPECT_EQ(err, nullptr) << c.line;
    EXPECT_EQ(res.ExitCode, c.exit_code) << c.line;
    EXPECT_EQ(res.Output, c.output) << c.line;
    EXPECT_FALSE(res.Timedout) << c.line;
    // The same content in pieces, the result's output empty.
    Gathered sink;
    auto pieces = ExecuteOS(ctx, Sh(c.line), sink);
    EXPECT_EQ(pieces.err, nullptr) << c.line;
    EXPECT_EQ(pieces.result.ExitCode, c.exit_code) << c.line;
    EXPECT_EQ(sink.text, c.output) << c.line;
    EXPECT_EQ(pieces.result.Output, "") << c.line;
  }
}

// An output past the bound gives the same content held or in pieces: the head, the note and the
// last line with the end marker, whose status is the exit code.
TEST(ExecuteOSTest, PastTheBoundTheSameContentInPieces) {
  const std::size_t printed = platform::process::kMaxOutput + (1 << 20);
  const auto req = Sh(Wrapped("head -c " + std::to_string(printed) +
                              " /dev/zero | tr '\\0' x; echo; echo last line; (exit 6)"));
  std::string held;
  {
    auto [res, err] = ExecuteOS(Context(), req);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(res.ExitCode, 6);
    held = std::move(res.Output);
  }
  ASSERT_NE(held.find("[output cut: the command printed "), std::string::npos);
  ASSERT_TRUE(held.ends_with("\nlast line")) << held.substr(held.size() - 200);
  Gathered sink;
  auto pieces = ExecuteOS(Context(), req, sink);
  ASSERT_EQ(pieces.err, nullptr);
  EXPECT_EQ(pieces.result.ExitCode, 6);
  EXPECT_EQ(sink.text.size(), held.size());
  EXPECT_TRUE(sink.text == held);
}

TEST(ExecuteOSTest, StandardInputIsContentLineThenPassword) {
  collector::config::encrypt::Reset();
  const std::string key = "0123456789abcdef0123456789abcdef";
  collector::config::encrypt::SetAPIKey(key);
  auto ctx_enc = collector::config::encrypt::EncryptCtx();
  ASSERT_TRUE(ctx_enc);
  auto req = Sh("cat");
  req.options.StdinContent = "abc";
  req.options.Sudo = true;
  req.options.Privileged = ctx_enc->Encrypt("s3cr\xC3\xA9t");
  auto [res, err] = ExecuteOS(Context(), req);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(res.Output, "abc\ns3cr\xC3\xA9t");  // output is trimmed
  // A clear password is used as it is.
  req.options.Privileged = library::encryption::EncryptedString("plain");
  req.options.StdinContent.clear();
  EXPECT_EQ(ExecuteOS(Context(), req).result.Output, "plain");
  collector::config::encrypt::Reset();
}

TEST(ExecuteOSTest, LimitKillsTheGroupAndWrappedCommandGivesMinusOne) {
  for (const std::string& line : {std::string("sleep 30 & wait"), Wrapped("sleep 30 & wait")}) {
    auto req = Sh(line);
    req.options.Timeout = 2s;
    const auto t0 = std::chrono::steady_clock::now();
    auto [res, err] = ExecuteOS(Context(), req);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(err, nullptr);
    EXPECT_TRUE(res.Timedout);
    EXPECT_LT(took, 3s);
    EXPECT_EQ(res.ExitCode, -1);
  }
}

TEST(ExecuteOSTest, OptionsNoOutputFilenameNoWaitAndStartFailure) {
  auto quiet = Sh("echo x; exit 5");
  quiet.options.NoOutput = true;
  auto q = ExecuteOS(Context(), quiet);
  EXPECT_EQ(q.result.ExitCode, 0);
  EXPECT_EQ(q.result.Output, "");

  const auto file = std::filesystem::temp_directory_path() / ("out-" + std::to_string(getpid()));
  auto to_file = Sh("printf content > " + file.string());
  to_file.options.Filename = file.string();
  auto f = ExecuteOS(Context(), to_file);
  EXPECT_EQ(f.err, nullptr);
  EXPECT_EQ(f.result.Output, "content");
  EXPECT_EQ(f.result.FileContent, "content");
  std::filesystem::remove(file);

  auto missing = Sh("true");
  missing.options.Filename = "/no/such/output";
  auto m = ExecuteOS(Context(), missing);
  ASSERT_NE(m.err, nullptr);
  EXPECT_TRUE(m.err->Error().starts_with("unable to read output file: /no/such/output: "))
      << m.err->Error();
  EXPECT_EQ(m.result.ExitCode, 0);

  // Not waited for: returns long before the program ends.
  auto later = Sh("sleep 5");
  later.options.NoWait = true;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ExecuteOS(Context(), later).err, nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);

  CommandRequest bad;
  bad.Executable = "/no/such/program";
  auto b = ExecuteOS(Context(), bad);
  ASSERT_NE(b.err, nullptr);
  EXPECT_TRUE(b.err->Error().starts_with("ExecuteOS failed to start command: ")) << b.err->Error();
}

TEST(ExecuteOSTest, ArgumentsPassUnquotedAndSecretsAreMaskedInTheLog) {
  auto capture = collector::log::CaptureAllLevels();
  auto ctx = tolmapi::WithEncryptedStrings(Context(), {"hunter2"});
  auto [res, err] = ExecuteOS(ctx, Sh("printf '%s|' \"a b\" 'c\"d'; echo hunter2"));
  collector::log::SetDebug(false);
  EXPECT_EQ(res.Output, "a b|c\"d|hunter2");
  const std::string text = capture->Text();
  EXPECT_NE(text.find("Executing command line: /bin/sh -c printf"), std::string::npos) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
}

// A host whose processes the test scripts: it records what it was asked to run.
class ScriptedHost : public platform::HostIF {
 public:
  platform::TextResult Hostname() override { return {"scripted", nullptr}; }
  platform::InterfacesResult Interfaces() override { return {}; }
  platform::TextResult MachineID() override { return {"id", nullptr}; }
  std::optional<std::string> LookupEnv(const std::string&) override { return std::nullopt; }
  platform::process::SpawnResult Execute(const platform::process::SpawnRequest& req,
                                         const std::function<void()>& on_timeout) override {
    ran.push_back(req);
    platform::process::SpawnResult r;
    r.started = true;
    r.output = "scripted output\n";
    r.exited = true;
    r.exit_status = 3;
    if (req.timeout && *req.timeout < 1s) {
      on_timeout();
      r.timed_out = true;
    }
    return r;
  }
  ErrMsg Start(const platform::process::SpawnRequest& req) override {
    ran.push_back(req);
    return library::errors::Error("no more processes");
  }
  std::vector<platform::process::SpawnRequest> ran;
};

TEST(ExecuteOSTest, RunsOnTheHostItIsGiven) {
  auto log = collector::log::CaptureAllLevels();
  const Context ctx;
  ScriptedHost host;
  CommandRequest req{"/usr/bin/tool", {"-x", "a b"}, {}};
  req.options.StdinContent = "line";
  req.options.Timeout = 100ms;
  auto [result, err] = ExecuteOS(ctx, req, host);
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(result.ExitCode, 3);
  EXPECT_EQ(result.Output, "scripted output");  // the content, cut out as on a real run
  EXPECT_TRUE(result.Timedout);
  EXPECT_EQ(log->Count("killing cmd: /usr/bin/tool -x a b"), 1);
  ASSERT_EQ(host.ran.size(), 1u);
  EXPECT_EQ(host.ran[0].executable, "/usr/bin/tool");
  EXPECT_EQ(host.ran[0].arguments, (std::vector<std::string>{"-x", "a b"}));
  EXPECT_EQ(host.ran[0].stdin_data, "line\n");

  // A host that collects the output hands it over whole.
  Gathered sink;
  auto pieces = ExecuteOS(ctx, req, host, &sink);
  EXPECT_EQ(pieces.err, nullptr);
  EXPECT_EQ(pieces.result.ExitCode, 3);
  EXPECT_EQ(sink.text, "scripted output");
  EXPECT_EQ(pieces.result.Output, "");

  req.options.NoWait = true;
  auto started = ExecuteOS(ctx, req, host);
  ASSERT_NE(started.err, nullptr);
  EXPECT_THAT(started.err->Error(),
              ::testing::HasSubstr("ExecuteOS failed to start command: no more processes"));
  EXPECT_EQ(host.ran.size(), 3u);
}

}  // namespace
}  // namespace collector::command
