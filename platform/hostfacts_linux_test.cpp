// The Linux host's facts: os-release, the package databases, /proc and the socket tables in the
// Windows table form.
#ifndef _WIN32
#include "platform/hostfacts_linux.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>

#include "tools/hostnet/hostnet.h"

namespace platform::linuxfacts {
namespace {

namespace fs = std::filesystem;

TEST(LinuxFactsTest, OSRelease) {
  auto info = FromOSRelease(
      "# comment\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n"
      "VERSION_ID=\"12\"\nID_LIKE='rhel fedora'\n");
  EXPECT_EQ(info.type, "linux");
  EXPECT_EQ(info.distribution, "debian");
  EXPECT_EQ(info.version, "12");
  EXPECT_EQ(FromOSRelease("ID=\"opensuse-leap\"\nVERSION_ID=\"15.\\\"5\"\n").version, "15.\"5");
  EXPECT_EQ(FromOSRelease("").distribution, "");
}

TEST(LinuxFactsTest, TheRealOperatingSystem) {
  auto r = OperatingSystem();
  ASSERT_EQ(r.err, nullptr);
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(r.info.type, "linux");
  EXPECT_EQ(r.info.build, u.release);
  EXPECT_EQ(r.info.arch, ArchName(u.machine));
  if (fs::exists("/etc/os-release")) {
    EXPECT_FALSE(r.info.distribution.empty());
  }
}

TEST(LinuxFactsTest, DpkgStatusKeepsInstalledPackagesInOrder) {
  const char* status =
      "Package: zlib1g\nStatus: install ok installed\nVersion: 1:1.2.13.dfsg-1\n"
      "Description: compression library\n multi-line: text\n\n"
      "Package: removed\nStatus: deinstall ok config-files\nVersion: 1.0\n\n"
      "Package: adduser\r\nStatus: hold ok installed\r\nVersion: 3.134\r\n";
  std::vector<InstalledPackage> want = {{"zlib1g", "1:1.2.13.dfsg-1"}, {"adduser", "3.134"}};
  EXPECT_EQ(ParseDpkgStatus(status), want);
  EXPECT_TRUE(ParseDpkgStatus("").empty());
}

TEST(LinuxFactsTest, RpmList) {
  std::vector<InstalledPackage> want = {{"bash", "5.1.8-6.el9"}, {"gpg-pubkey", "(none)"}};
  EXPECT_EQ(ParseRpmList("bash\t5.1.8-6.el9\ngpg-pubkey\t(none)\n\tnoname\nnotab\n"), want);
}

TEST(LinuxFactsTest, InstalledSoftwareOfThisHost) {
  if (!fs::exists("/var/lib/dpkg/status")) {
    GTEST_SKIP() << "no dpkg database";
  }
  auto r = InstalledSoftware();
  ASSERT_FALSE(r.software.empty());
  // dpkg itself is installed wherever its database is.
  bool dpkg = false;
  for (const auto& p : r.software) dpkg = dpkg || (p.name == "dpkg" && !p.version.empty());
  EXPECT_TRUE(dpkg);
}

TEST(LinuxFactsTest, ProcessesByIdWithTheirExecutablesName) {
  auto r = Processes();
  ASSERT_EQ(r.err, nullptr);
  const ProcessEntry* self = nullptr;
  for (size_t i = 0; i < r.processes.size(); ++i) {
    if (i > 0) {
      EXPECT_LT(r.processes[i - 1].pid, r.processes[i].pid);
    }
    if (r.processes[i].pid == static_cast<uint32_t>(::getpid())) self = &r.processes[i];
  }
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->executable, fs::read_symlink("/proc/self/exe").filename().string());

  EXPECT_NE(Processes("/nonexistent-proc").err, nullptr);
}

TEST(LinuxFactsTest, SocketLinesInTheWindowsTableForm) {
  const char* tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid\n"
      "   0: 00000000:0087 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0\n"
      "   1: 0100007F:B58D 0100007F:9F22 01 00000000:00000000 03:00001426 00000000     0\n"
      "   2: garbage\n";
  EXPECT_EQ(SocketLines(tcp, true),
            "  TCP    0.0.0.0:135            0.0.0.0:0              LISTENING\n"
            "  TCP    127.0.0.1:46477        127.0.0.1:40738        ESTABLISHED\n");
  const char* udp6 =
      "  sl  local_address                         remote_address                        st\n"
      "  10: 00000000000000000000000000000000:007B 00000000000000000000000000000000:0000 07\n"
      "  11: 00000000000000000000000001000000:0035 00000000000000000000000000000000:0000 07\n"
      "  12: 000080FE00000000FF005450FE5612FE:0222 00000000000000000000000000000000:0000 07\n";
  EXPECT_EQ(SocketLines(udp6, false),
            "  UDP    [::]:123               *:*\n"
            "  UDP    [::1]:53               *:*\n"
            "  UDP    [fe80::5054:ff:fe12:56fe]:546 *:*\n");
}

TEST(LinuxFactsTest, TheSocketTableHoldsAListeningSocket) {
  tools::hostnet::LoopbackListener listener;
  ASSERT_NE(listener.port(), 0);
  const std::string port = std::to_string(listener.port());

  auto r = SocketTable();
  listener.Close();
  ASSERT_EQ(r.err, nullptr);
  EXPECT_EQ(r.value.rfind("\nActive Connections\n", 0), 0u);
  EXPECT_NE(r.value.find("  TCP    127.0.0.1:" + port + " "), std::string::npos) << r.value;

  // A directory without the tables: the error, and nothing listed.
  auto missing = SocketTable("/nonexistent-net");
  ASSERT_NE(missing.err, nullptr);
  EXPECT_EQ(missing.value.find("TCP "), std::string::npos);
}

}  // namespace
}  // namespace platform::linuxfacts
#endif
