// The agent binary in a scratch working directory, against the test collector on 127.0.0.2
// (the loopback guard holds 127.0.0.1 at the collector's port number).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tools/testcollector/testcollector.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kKey = "0123456789abcdef0123456789abcdef";

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One run of the agent binary with its output in files of the working directory.
class AgentProcess {
 public:
  AgentProcess(const fs::path& dir, std::vector<std::string> args) : dir_(dir) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      int out = ::open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = ::open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(err, 2);
      unsetenv("AGENT_COLLECTOR_ADDRESS");
      unsetenv("AGENT_COLLECTOR_PORT");
      args.insert(args.begin(), std::getenv("AGENT_BIN"));
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~AgentProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The exit code, or -1 when the process did not end in time (it is then killed).
  int Wait(std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  // Waits until standard output holds text.
  bool WaitOutput(const std::string& text, std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Out().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  std::string Out() const { return ReadFile(dir_ / "stdout.txt"); }
  std::string Err() const { return ReadFile(dir_ / "stderr.txt"); }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/agentmain.XXXXXX";
    dir_ = mkdtemp(tmpl);
    fs::create_directory(dir_ / "cert");
  }
  void TearDown() override {
    tc_.Stop();
    fs::remove_all(dir_);
  }
  void StartCollector() {
    tools::testcollector::Options o;
    o.api_key = kKey;
    o.default_iv = "5a3e9c17b2d84f60a1c7e49b03d6f28e";
    o.cert_path = (dir_ / "cert/collector.cert").string();
    o.host = "127.0.0.2";
    std::string err;
    ASSERT_TRUE(tc_.Start(o, &err)) << err;
  }
  void WriteConfig(const std::string& body) {
    std::ofstream(dir_ / "agent.yml") << "### agent ###\n" << body;
  }
  void WriteCollectorConfig() {
    WriteConfig("apikey: " + kKey +
                "\ncollectorfqdn: 127.0.0.2\ncollectorport: " + std::to_string(tc_.port()) + "\n");
  }
  bool Exists(const char* name) { return fs::exists(dir_ / name); }

  fs::path dir_;
  tools::testcollector::TestCollector tc_;
};

TEST_F(AgentTest, VersionPrintsTheBuildValuesBeforeAnyFileIsWritten) {
  AgentProcess a(dir_, {"-v"});
  EXPECT_EQ(a.Wait(), 0);
  EXPECT_NE(a.Out().find("githash:"), std::string::npos) << a.Out();
  for (const char* f : {"pid", "githash", "serviceid"}) EXPECT_FALSE(Exists(f)) << f;
}

TEST_F(AgentTest, MissingAPIKeyEndsAfterTheMarkerFiles) {
  WriteConfig("collectorport: 1\n");
  AgentProcess a(dir_, {});
  EXPECT_EQ(a.Wait(), 1);
  EXPECT_NE(a.Err().find("unable to initialize config - err: Missing APIKEY"), std::string::npos)
      << a.Err();
  EXPECT_EQ(ReadFile(dir_ / "pid").back(), '\n');
  EXPECT_TRUE(Exists("githash"));
  EXPECT_EQ(ReadFile(dir_ / "serviceid").rfind("agent-service/", 0), 0u);
  EXPECT_TRUE(Exists("pid"));  // not removed: no shutdown ran
}

TEST_F(AgentTest, MissingCertificateEndsTheAgent) {
  WriteConfig("apikey: " + kKey + "\ncollectorfqdn: 127.0.0.2\ncollectorport: 1\n");
  AgentProcess a(dir_, {});
  EXPECT_EQ(a.Wait(), 1);
  EXPECT_NE(a.Err().find("missing files - certFile:cert/collector.cert not detected"),
            std::string::npos)
      << a.Err();
}

TEST_F(AgentTest, RunsGuardsItsPortAndShutsDownOnTerminate) {
  StartCollector();
  WriteCollectorConfig();
  AgentProcess first(dir_, {});
  ASSERT_TRUE(first.WaitOutput("Agent initialization completed")) << first.Out() << first.Err();
  // The file now holds every key it runs with, the API key included, and only the owner reads it.
  std::string yml = ReadFile(dir_ / "agent.yml");
  EXPECT_NE(yml.find("mergeid: "), std::string::npos) << yml;
  EXPECT_EQ(first.Out().find(kKey), std::string::npos);
  EXPECT_EQ(first.Err().find(kKey), std::string::npos);

  // The guard accepts and closes at once.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(tc_.port()));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  char buf[8];
  EXPECT_EQ(::read(fd, buf, sizeof buf), 0);
  ::close(fd);

  // A second agent in the same directory writes its files, then meets the guard.
  fs::create_directory(dir_ / "second");
  fs::create_directory(dir_ / "second/cert");
  fs::copy(dir_ / "cert/collector.cert", dir_ / "second/cert/collector.cert");
  fs::copy(dir_ / "agent.yml", dir_ / "second/agent.yml");
  {
    AgentProcess second(dir_ / "second", {});
    EXPECT_EQ(second.Wait(), 1);
    EXPECT_NE(second.Err().find("Unable to bind to internal port: " + std::to_string(tc_.port()) +
                                " - terminating"),
              std::string::npos)
        << second.Err();
    EXPECT_TRUE(fs::exists(dir_ / "second/pid"));
    EXPECT_NE(second.Out().find("Saving configuration"), std::string::npos);
  }

  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
  std::string out = first.Out();
  size_t at = 0;
  for (const char* line : {"Agent shutdown started\n", "Closing connection to collector\n",
                           "Saving cache\n", "Cleaning up PID\n", "Agent shutdown completed\n"}) {
    size_t next = out.find(line, at);
    ASSERT_NE(next, std::string::npos) << line << " after " << at << " in\n" << out;
    at = next;
  }
  EXPECT_FALSE(Exists("pid"));
}

}  // namespace
