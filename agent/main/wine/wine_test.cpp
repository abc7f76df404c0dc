// The agent program for Windows (agent.exe) under Wine, in a Wine prefix made for this program
// alone, against the test collector on 127.0.0.2 (the loopback guard holds 127.0.0.1 at the
// collector's port). One agent runs for the whole suite: the cases follow its life in order,
// from registration to the Ctrl-C that ends it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tools/testcollector/testcollector.h"
#include "tools/testenv/testenv.h"
#include "tools/testsupport/tempdir.h"
#include "tools/testsupport/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kKey = "0123456789abcdef0123456789abcdef";

[[maybe_unused]] const bool kEnvironment = tools::testenv::Require(
    "agent_main_wine", {{"AGENT_WINDOWS_BIN", "agent.exe (scripts/build-windows-agent)"}});

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A path of this host as Wine's programs name it: the root is drive Z:.
std::string WinPath(const fs::path& p) {
  std::string s = "Z:" + p.string();
  for (char& c : s) {
    if (c == '/') c = '\\';
  }
  return s;
}

// A JSON text of the string (the monitor configuration is written as JSON).
std::string Quoted(const std::string& s) { return nlohmann::json(s).dump(); }

// One program of Wine ("wine", "wineserver") in the suite's prefix, with its output in files of
// the working directory. Wine's server keeps its directory in the prefix's own temporary
// directory, which goes with the suite's.
class WineProcess {
 public:
  WineProcess(const fs::path& dir, const fs::path& prefix, std::vector<std::string> args,
              const std::string& name)
      : out_(dir / (name + "stdout.txt")), err_(dir / (name + "stderr.txt")) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int in = ::open("/dev/null", O_RDONLY);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::setenv("WINEPREFIX", prefix.c_str(), 1);
      ::setenv("TMPDIR", (prefix.parent_path() / "winetmp").c_str(), 1);
      ::setenv("WINEDEBUG", "-all", 1);
      ::setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);  // no Mono or Gecko to install
      ::unsetenv("DISPLAY");
      ::unsetenv("AGENT_COLLECTOR_ADDRESS");
      ::unsetenv("AGENT_COLLECTOR_PORT");
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~WineProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The exit code, or -1 when the program did not end in time (it is then left running).
  int Wait(std::chrono::milliseconds limit) {
    int status = 0;
    const bool ended = tools::testsupport::PollUntil(
        [&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!ended) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  bool WaitOutput(const std::string& text, std::chrono::milliseconds limit = 60s) {
    return tools::testsupport::PollUntil(
        [&] {
          return Out().find(text) != std::string::npos || Err().find(text) != std::string::npos;
        },
        limit);
  }
  // Wine turns SIGINT into the console's Ctrl-C event of the program it runs.
  void Signal(int sig) { ::kill(pid_, sig); }
  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }

 private:
  fs::path out_, err_;
  pid_t pid_ = -1;
};

// Runs a Windows program of the prefix to its end ("reg add ..."); its exit code.
int RunWine(const fs::path& dir, const fs::path& prefix, std::vector<std::string> args,
            std::string* output = nullptr) {
  args.insert(args.begin(), "wine");
  WineProcess p(dir, prefix, std::move(args), "wine-");
  const int rc = p.Wait(120s);
  if (output != nullptr) *output = p.Out() + p.Err();
  return rc;
}

// The configuration the collector hands the agent: three monitors on its own host, every 2 s:
// a command through the command interpreter, the files of a directory, a registry key.
std::string MonitorConfig(const fs::path& watched) {
  const std::string service = R"("Owner":"o","Version":1,"Interval":2000000000,)"
                              R"("Timeout":30000000000,)";
  const std::string monitor = R"("UpdatedAt":"2026-01-01T00:00:00Z","Interval":2000000000,)"
                              R"("DeviceID":"dev-1")";
  return R"({"LastChecked":"2026-01-01T00:00:00Z",)"
         R"("Devices":[{"DeviceID":"dev-1","Addr":"127.0.0.1","DeviceProtocol":"agent",)"
         R"("Properties":{"isagent":"true"}}],"Services":[)"
         R"({"ServiceID":"svc-cmd","Name":"cmd",)" +
         service +
         R"("CommandSeqs":[{"Name":"seq","Commands":[{"CommandLine":"echo monitored& ver"}]}]},)"
         R"({"ServiceID":"svc-file","Name":"file",)" +
         service + R"("MonitoredFiles":{"Paths":[)" + Quoted(WinPath(watched) + "\\*") +
         R"(]}},)"
         R"({"ServiceID":"svc-reg","Name":"reg",)" +
         service +
         R"("MonitoredRegs":[{"HKey":"HKEY_LOCAL_MACHINE","Path":"SOFTWARE\\Tolm","Field":"."}]}],)"
         R"("Monitors":[{"MonitorID":"mon-cmd","ServiceID":"svc-cmd",)" +
         monitor + R"(},{"MonitorID":"mon-file","ServiceID":"svc-file",)" + monitor +
         R"(},{"MonitorID":"mon-reg","ServiceID":"svc-reg",)" + monitor + "}]}";
}

class WineAgentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const fs::path exe = std::getenv("AGENT_WINDOWS_BIN");
    if (!fs::exists(exe)) {
      GTEST_SKIP() << exe << " is not built (scripts/build-windows-agent)";
    }
    s_ = new Suite();
    fs::create_directories(s_->prefix);
    fs::create_directories(s_->tmp / "winetmp");
    fs::create_directories(s_->work / "cert");
    fs::create_directories(s_->watched);
    std::ofstream(s_->watched / "app.conf") << "port=8080\r\n";
    // The prefix is made by its first program; the registry monitor's key is the prefix's own.
    std::string out;
    ASSERT_EQ(
        RunWine(s_->work, s_->prefix,
                {"reg", "add", "HKLM\\SOFTWARE\\Tolm", "/v", "Mode", "/d", "test", "/f"}, &out),
        0)
        << out;
    ASSERT_EQ(RunWine(s_->work, s_->prefix,
                      {"reg", "query", "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"},
                      &s_->version_key),
              0);

    auto o = tools::testcollector::LoopbackOptions(kKey, "5a3e9c17b2d84f60a1c7e49b03d6f28e",
                                                   s_->work.string());
    o.scenario = (s_->work / "scenario.txt").string();
    std::ofstream(o.scenario) << "reply MonitorConfigRequest true MonitorConfigResponse "
                              << MonitorConfig(s_->watched) << "\n";
    std::string err;
    ASSERT_TRUE(s_->tc.Start(o, &err)) << err;
    std::ofstream(s_->work / "agent.yml")
        << "### agent ###\napikey: " << kKey
        << "\ncollectorfqdn: 127.0.0.2\ncollectorport: " << s_->tc.port() << "\n";
    s_->agent = std::make_unique<WineProcess>(
        s_->work, s_->prefix, std::vector<std::string>{"wine", exe.string()}, "agent-");
  }
  static void TearDownTestSuite() {
    if (s_ == nullptr) return;
    s_->agent.reset();
    s_->tc.Stop();
    // The prefix's Wine server (and the programs it still runs) end with the prefix.
    (void)WineProcess(s_->work, s_->prefix, {"wineserver", "-k"}, "wineserver-").Wait(30s);
    delete s_;
    s_ = nullptr;
  }
  void SetUp() override {
    if (s_ == nullptr || !s_->agent) GTEST_SKIP() << "no agent";
  }

  struct Suite {
    tools::testsupport::TempDir tmp{"wineagent"};
    fs::path prefix = tmp / "prefix";
    fs::path work = tmp / "work";
    fs::path watched = tmp / "work" / "watched";
    std::string version_key;  // reg query of the version key
    tools::testcollector::TestCollector tc;
    std::unique_ptr<WineProcess> agent;
  };
  static inline Suite* s_ = nullptr;

  static WineProcess& Agent() { return *s_->agent; }
  static tools::testcollector::TestCollector& Tc() { return s_->tc; }
  static std::string Logs() { return Agent().Out() + Agent().Err(); }

  // The change records of the next ChangeDataResult of the service with the change type.
  static std::vector<nlohmann::json> WaitChanges(const std::string& service,
                                                 const std::string& change,
                                                 std::chrono::milliseconds limit = 60s) {
    std::vector<nlohmann::json> got;
    auto ev = Tc().WaitFor(
        [&](const nlohmann::json& e) {
          if (e.value("type", "") != "ChangeDataResult") return false;
          for (const auto& c : e["record"]["ChangeDatas"]) {
            if (c["ServiceName"] == service && c["ChangeType"] == change) return true;
          }
          return false;
        },
        limit);
    if (ev) {
      for (const auto& c : (*ev)["record"]["ChangeDatas"]) got.push_back(c);
    }
    return got;
  }
  // A registry value of the version key, as "reg query" prints it.
  static std::string VersionValue(const std::string& name) {
    std::smatch m;
    const std::regex re("\\s" + name + "\\s+REG_SZ\\s+([^\\r\\n]*)");
    return std::regex_search(s_->version_key, m, re) ? m[1].str() : "";
  }
};

TEST_F(WineAgentTest, StartsRegistersAndAnswersAPing) {
  ASSERT_TRUE(Agent().WaitOutput("Agent initialization completed", 120s)) << Logs();
  const auto reg = Tc().WaitEvent("register", "MsgRegistration", 30s);
  ASSERT_TRUE(reg) << Logs();
  EXPECT_FALSE((*reg)["record"]["MergeID"].get<std::string>().empty()) << reg->dump();
  // The marker files of the working directory: the pid is Windows' own number of the process,
  // on a line of its own as on Linux.
  EXPECT_TRUE(std::regex_match(ReadFile(s_->work / "pid"), std::regex("[0-9]+\n")));
  EXPECT_FALSE(ReadFile(s_->work / "githash").empty());
  EXPECT_FALSE(ReadFile(s_->work / "serviceid").empty());

  Tc().Command("push MsgPing {}");
  EXPECT_TRUE(Tc().WaitEvent("request", "MsgPing", 30s)) << Logs();
}

TEST_F(WineAgentTest, ACommandMonitorRunsThroughTheCommandInterpreter) {
  // "cmd" with "/c": the line is the interpreter's, its "&" joins two commands.
  const auto first = WaitChanges("cmd", "new");
  ASSERT_EQ(first.size(), 1u) << Logs();
  const auto& r = first[0];
  const std::string content = r["Content"];
  EXPECT_EQ(content.rfind("monitored", 0), 0u) << r.dump();
  EXPECT_NE(content.find("Windows"), std::string::npos) << r.dump();  // "ver"
  const auto again = WaitChanges("cmd", "unchanged");
  ASSERT_EQ(again.size(), 1u) << Logs();
}

TEST_F(WineAgentTest, AFileMonitorReadsOwnersModesAndContent) {
  const auto first = WaitChanges("file", "new");
  ASSERT_EQ(first.size(), 1u) << Logs();
  const auto& r = first[0];
  EXPECT_EQ(r["Resource"], WinPath(s_->watched / "app.conf"));
  EXPECT_EQ(r["Filetype"], "text file");
  EXPECT_EQ(r["Content"], "port=8080");  // trimmed
  EXPECT_EQ(r["Permission"], "-rw-rw-rw-");
  // Owner and group from the file's security information, "<domain>\<account>".
  const std::regex account("[^\\\\]+\\\\[^\\\\]+");
  EXPECT_TRUE(std::regex_match(r["Owner"].get<std::string>(), account)) << r.dump();
  EXPECT_TRUE(std::regex_match(r["Group"].get<std::string>(), account)) << r.dump();
  // The access list is icacls' listing of the directory, which Wine's icacls leaves empty.
  EXPECT_EQ(r.value("Security", ""), "") << r.dump();
  EXPECT_EQ(r["Checksum"].get<std::string>().size(), 32u) << r.dump();

  // The read-only attribute takes the write bits away; the next run sees the change.
  std::ofstream(s_->watched / "app.conf") << "port=9090\r\n";
  std::string out;
  ASSERT_EQ(RunWine(s_->work, s_->prefix,
                    {"cmd", "/c", "attrib", "+r", WinPath(s_->watched / "app.conf")}, &out),
            0)
      << out;
  std::optional<nlohmann::json> updated;
  ASSERT_TRUE(tools::testsupport::PollUntil(
      [&] {
        for (const auto& c : WaitChanges("file", "update", 5s)) {
          if (c["Content"] == "port=9090" && c["Permission"] == "-r--r--r--") updated = c;
        }
        return updated.has_value();
      },
      60s))
      << Logs();
  EXPECT_NE((*updated)["Checksum"], r["Checksum"]);
}

TEST_F(WineAgentTest, ARegistryMonitorReadsThePrefixsRegistry) {
  const auto first = WaitChanges("reg", "new");
  ASSERT_EQ(first.size(), 1u) << Logs();
  EXPECT_EQ(first[0]["Resource"], "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tolm\\.");
  EXPECT_EQ(first[0]["Content"], "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tolm\\Mode: test\n");

  std::string out;
  ASSERT_EQ(
      RunWine(s_->work, s_->prefix,
              {"reg", "add", "HKLM\\SOFTWARE\\Tolm", "/v", "Mode", "/d", "changed", "/f"}, &out),
      0)
      << out;
  const auto updated = WaitChanges("reg", "update");
  ASSERT_EQ(updated.size(), 1u) << Logs();
  EXPECT_EQ(updated[0]["Content"], "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tolm\\Mode: changed\n");
}

TEST_F(WineAgentTest, APlatformValidationReportsTheWindowsFacts) {
  const std::string local = R"({"Addr":"127.0.0.1","DeviceProtocol":"agent"})";
  Tc().Command(R"(push MsgDevicesValidation {"ValidationDevices":[{"Device":)" + local + "}]}");
  auto ev = Tc().WaitEvent("request", "DeviceValidationResult", 120s);
  ASSERT_TRUE(ev) << Logs();
  const auto& r = (*ev)["record"];
  EXPECT_EQ(r["Status"], true) << r.dump();
  EXPECT_EQ(r["DeviceType"], "serveros");
  EXPECT_EQ(r["ConnType"], "local");
  EXPECT_EQ(r["PrivilegeType"], "user");
  EXPECT_EQ(r["OSType"], "windows");
  EXPECT_EQ(r["OSArch"], "amd64");
  EXPECT_EQ(r["OSVersion"],
            VersionValue("CurrentVersion") + " (" + VersionValue("CurrentBuild") + ")");
  EXPECT_EQ(r["Distribution"], VersionValue("ProductName"));
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  ASSERT_EQ(r["Hostnames"].size(), 1u) << r.dump();
  EXPECT_EQ(nlohmann::json(r["Hostnames"][0]).get<std::string>(), name) << r["Hostnames"].dump();
  for (const auto& a : r["IPAddrs"]) {
    EXPECT_NE(a, "127.0.0.1");
    EXPECT_NE(a, "::1");
  }
  for (const auto& mac : r["MACAddrs"]) {
    EXPECT_TRUE(
        std::regex_match(mac.get<std::string>(), std::regex("([0-9a-f]{2}:){5}[0-9a-f]{2}")))
        << mac;
  }
  EXPECT_TRUE(r["Environment"].contains("WINEPREFIX")) << "the agent's own environment";
  std::string pid = ReadFile(s_->work / "pid");
  if (pid.ends_with('\n')) pid.pop_back();
  bool self = false;
  for (const auto& p : r["Processes"]) {
    self = self || (p["Pid"] == pid && p["CommandLine"] == "agent.exe");
  }
  EXPECT_TRUE(self) << "the agent's own process " << pid << ": " << r["Processes"].dump();
  // netstat -an lists the loopback guard on the collector's port.
  bool guard = false;
  for (const auto& l : r["Listeners"]) {
    guard = guard || (l["LocalPort"] == std::to_string(Tc().port()) && l["Transport"] == "tcp");
  }
  EXPECT_TRUE(guard) << r["Listeners"].dump();
}

TEST_F(WineAgentTest, CommandAndFileValidationsOfItsOwnHost) {
  const std::string local = R"({"Addr":"127.0.0.1","DeviceProtocol":"agent"})";
  // Two services require one command line: it runs once, and each tests its output.
  Tc().Command(R"(push MsgCommandValidation {"Device":)" + local +
               R"(,"TestRequestID":"cmd-1","ReqCommands":[)"
               R"({"ServiceID":"svc-1","ServiceName":"a","ServiceOwner":"o","Commands":[)"
               R"({"CommandLine":"echo %OS%","Value":"^Windows_NT$"}]},)"
               R"({"ServiceID":"svc-2","ServiceName":"b","ServiceOwner":"o","Commands":[)"
               R"({"CommandLine":"echo %OS%","Value":"Linux"}]}]})");
  auto ev = Tc().WaitEvent("request", "CommandValidationResult", 60s);
  ASSERT_TRUE(ev) << Logs();
  EXPECT_EQ((*ev)["record"]["TestRequestID"], "cmd-1");
  EXPECT_EQ((*ev)["record"]["ReqCommandResults"],
            nlohmann::json::parse(R"([{"ServiceID":"svc-1","Valid":true},)"
                                  R"({"ServiceID":"svc-2","Valid":false}])"));

  Tc().Command(R"(push MsgFileValidation {"Device":)" + local +
               R"(,"TestRequestID":"file-1","ReqFiles":[{"ServiceID":"svc-f","ServiceName":"a",)"
               R"("ServiceOwner":"o","Files":[{"Path":)" +
               Quoted(WinPath(s_->watched / "app.*")) + R"(},{"Path":)" +
               Quoted(WinPath(s_->watched / "none.conf")) + "}]}]}");
  ev = Tc().WaitEvent("request", "FileValidationResult", 60s);
  ASSERT_TRUE(ev) << Logs();
  EXPECT_EQ((*ev)["record"]["ReqFileResults"],
            nlohmann::json::parse(R"([{"ServiceID":"svc-f","Valid":true},)"
                                  R"({"ServiceID":"svc-f","Valid":false}])"));
}

// Last: Ctrl-C ends the agent in order, with exit code 0.
TEST_F(WineAgentTest, CtrlCShutsDownSavingTheCaches) {
  Agent().Signal(SIGINT);
  EXPECT_EQ(Agent().Wait(60s), 0) << Logs();
  const std::string out = Agent().Out();
  EXPECT_NE(out.find("Agent shutdown started"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(s_->work / "pid"));
  for (const char* cache : {"jobcache.bin", "cmdcache.bin", "filescache.bin", "regcache.bin"}) {
    EXPECT_TRUE(fs::exists(s_->work / cache)) << cache;
  }
}

}  // namespace
