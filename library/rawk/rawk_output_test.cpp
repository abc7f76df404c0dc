// Parsers over real command output: outputs captured on a Linux host (testdata/) and the same
// commands run here and now.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "library/rawk/rawk_types.h"
#include "tools/testenv/testenv.h"
#include "tools/testsupport/tempdir.h"

namespace library::rawk {
namespace {

namespace fs = std::filesystem;

RawkValue OutputVal(std::string name, int64_t index, int64_t index_end = 0) {
  return RawkValue{.Name = std::move(name), .Index = index, .IndexEnd = index_end};
}

std::string ReadFixture(const std::string& name) {
  std::string text = tools::testenv::ReadSource("library/rawk/testdata/" + name);
  EXPECT_FALSE(text.empty()) << "no fixture library/rawk/testdata/" << name;
  return text;
}

// Runs a shell command line and gives its standard output and exit status.
std::pair<std::string, int> Shell(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return {"", -1};
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int status = pclose(f);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// "md5sum FILE..." as a file collection reads it: one row per file.
Rawk Md5sumParser() {
  Rawk p;
  p.Init();
  p.AddLineRule("^([0-9a-f]{32}) [ *](.+)$", {OutputVal("checksum", 1), OutputVal("name", 2)})
      .SetType(ResultTypeList);
  return p;
}

// stat -c '%n|%s|%U|%G|%a|%F'
Rawk StatParser() {
  Rawk p;
  p.Init();
  p.SetFieldSeparator("|");
  p.LineRules.push_back(RawkRule{
      .Values = {OutputVal("name", 1), OutputVal("size", 2), OutputVal("owner", 3),
                 OutputVal("group", 4), OutputVal("permission", 5), OutputVal("filetype", 6)},
      .Type = ResultTypeList});
  p.LineRules.back().SetNumFieldRequried({"= 6"});
  return p;
}

// ls -l: the "total" line is skipped; names may hold blanks; the first letter is the type.
Rawk LsParser() {
  Rawk p;
  p.Init();
  p.SetFieldSeparator("");
  p.SetMode(ModeExtractField);
  p.SetBeginSkip(1);
  RawkValue type = OutputVal("type", 1);
  type.EndPos = 1;
  p.AddLineRule("^[-dlcbps][-rwxsStT]{9}", {type, OutputVal("permission", 1), OutputVal("owner", 3),
                                            OutputVal("size", 5), OutputVal("name", 9, -1)})
      .SetType(ResultTypeList)
      .SetNumFieldRequried({">=9"});
  return p;
}

// ip -o addr: one row per address, and every IPv4 address gathered in the result map.
Rawk IpAddrParser() {
  Rawk p;
  p.Init();
  p.AddLineRule("^\\d+:\\s+(\\S+)\\s+(inet6?)\\s+([0-9a-f.:]+)/(\\d+)",
                {OutputVal("ifname", 1), OutputVal("family", 2), OutputVal("address", 3),
                 OutputVal("prefix", 4)})
      .SetType(ResultTypeList);
  p.AddLineRule("\\sinet\\s+([0-9.]+)/", {OutputVal("ipv4", 1)}).SetType(ResultTypeConcat);
  return p;
}

// /etc/os-release: the platform facts, done once both are found.
Rawk OsReleaseParser() {
  Rawk p;
  p.Init();
  p.SetNextOnRequiredFieldsDefined("done", {"id", "version"});
  p.AddContentRule("^PRETTY_NAME=\"?([^\"\\n]*)\"?$", {OutputVal("pretty", 1)}).SetNext("nextrule");
  p.AddContentRule("^ID=\"?([^\"\\n]*)\"?$", {OutputVal("id", 1)});
  p.AddContentRule("^VERSION_ID=\"?([^\"\\n]*)\"?$", {OutputVal("version", 1)});
  return p;
}

TEST(RawkOutput, CapturedMd5sum) {
  auto r = Md5sumParser().Run(ReadFixture("md5sum.txt"), 0, nullptr, {});
  ASSERT_EQ(r.err, nullptr);
  EXPECT_EQ(
      r.resultList,
      (ResultList{{{"checksum", "b1946ac92492d2347c6235b4d2611184"}, {"name", "a.txt"}},
                  {{"checksum", "3db2050fcf84bb631dcae417d3db518c"}, {"name", "b c.txt"}},
                  {{"checksum", "6520213d3695a344f306efffa2523807"}, {"name", "/etc/hostname"}}}));
  EXPECT_EQ(r.next, "nextrule");
}

TEST(RawkOutput, CapturedStat) {
  auto r = StatParser().Run(ReadFixture("stat.txt"), 0, nullptr, {});
  ASSERT_EQ(r.err, nullptr);
  ASSERT_EQ(r.resultList.size(), 3u);
  EXPECT_EQ(r.resultList[0], (ResultRow{{"name", "a.txt"},
                                        {"size", "6"},
                                        {"owner", "root"},
                                        {"group", "root"},
                                        {"permission", "644"},
                                        {"filetype", "regular file"}}));
  EXPECT_EQ(r.resultList[1]["filetype"], "directory");
  EXPECT_EQ(r.resultList[2]["name"], "/etc/os-release");
  EXPECT_EQ(r.resultList[2]["filetype"], "symbolic link");
}

TEST(RawkOutput, CapturedLs) {
  auto r = LsParser().Run(ReadFixture("ls_l.txt"), 0, nullptr, {});
  ASSERT_EQ(r.err, nullptr);
  ASSERT_EQ(r.resultList.size(), 7u);
  EXPECT_EQ(r.resultList[0], (ResultRow{{"type", "d"},
                                        {"permission", "drwxr-xr-x"},
                                        {"owner", "root"},
                                        {"size", "4096"},
                                        {"name", "PackageKit"}}));
  EXPECT_EQ(r.resultList[2]["type"], "-");
  EXPECT_EQ(r.resultList[2]["name"], "adduser.conf");
  EXPECT_EQ(r.resultList[3]["size"], "20480");

  r = LsParser().Run(ReadFixture("ls_l_names.txt"), 0, nullptr, {});
  ASSERT_EQ(r.resultList.size(), 4u);
  EXPECT_EQ(r.resultList[1]["name"], "b c.txt");
  EXPECT_EQ(r.resultList[2]["type"], "l");
  EXPECT_EQ(r.resultList[2]["name"], "link -> a.txt");
  EXPECT_EQ(r.resultList[3]["name"], "sub dir");
}

TEST(RawkOutput, CapturedIpAddr) {
  auto r = IpAddrParser().Run(ReadFixture("ip_o_addr.txt"), 0, nullptr, {});
  ASSERT_EQ(r.err, nullptr);
  ASSERT_EQ(r.resultList.size(), 5u);
  EXPECT_EQ(
      r.resultList[0],
      (ResultRow{{"ifname", "lo"}, {"family", "inet"}, {"address", "127.0.0.1"}, {"prefix", "8"}}));
  EXPECT_EQ(r.resultList[4], (ResultRow{{"ifname", "eth0"},
                                        {"family", "inet6"},
                                        {"address", "fe80::fc:ff:fe00:1"},
                                        {"prefix", "64"}}));
  EXPECT_EQ((*r.resultMap)["ipv4"], "127.0.0.1;192.0.2.2");
}

TEST(RawkOutput, CapturedOsRelease) {
  auto caller = std::make_shared<ResultMap>(ResultMap{{"id", "stale"}});
  auto r = OsReleaseParser().Run(ReadFixture("os_release.txt"), 0, caller, {});
  ASSERT_EQ(r.err, nullptr);
  EXPECT_EQ((*caller)["id"], "debian");
  EXPECT_EQ((*caller)["version"], "12");
  EXPECT_EQ((*caller)["pretty"], "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(r.next, "done");

  // Without a version the required names are not all there: the last rule's state stands.
  std::string no_version = "ID=alpine\nPRETTY_NAME=\"Alpine\"\n";
  r = OsReleaseParser().Run(no_version, 0, nullptr, {});
  EXPECT_EQ((*r.resultMap)["id"], "alpine");
  EXPECT_EQ(r.next, "nextrule");
}

class LiveOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_ / "a.txt") << "hello\n";
    std::ofstream(dir_ / "b c.txt") << "second file\n";
    fs::create_directory(dir_ / "sub dir");
    const passwd* pw = getpwuid(geteuid());
    owner_ = pw ? pw->pw_name : std::to_string(geteuid());
  }

  std::string Cd() const { return "cd '" + dir_.string() + "' && "; }

  tools::testsupport::TempDir tmp_{"rawk-live"};
  fs::path dir_ = tmp_.path();
  std::string owner_;
};

TEST_F(LiveOutput, Md5sumStatAndLs) {
  auto [md5, rc] = Shell(Cd() + "md5sum a.txt 'b c.txt'");
  ASSERT_EQ(rc, 0);
  auto r = Md5sumParser().Run(md5, rc, nullptr, {});
  EXPECT_EQ(r.resultList,
            (ResultList{{{"checksum", "b1946ac92492d2347c6235b4d2611184"}, {"name", "a.txt"}},
                        {{"checksum", "3db2050fcf84bb631dcae417d3db518c"}, {"name", "b c.txt"}}}));

  auto [st, rc2] = Shell(Cd() + "stat -c '%n|%s|%U|%G|%a|%F' a.txt 'sub dir'");
  ASSERT_EQ(rc2, 0);
  r = StatParser().Run(st, rc2, nullptr, {});
  ASSERT_EQ(r.resultList.size(), 2u);
  EXPECT_EQ(r.resultList[0]["size"], "6");
  EXPECT_EQ(r.resultList[0]["owner"], owner_);
  EXPECT_EQ(r.resultList[1]["name"], "sub dir");
  EXPECT_EQ(r.resultList[1]["filetype"], "directory");

  auto [ls, rc3] = Shell(Cd() + "LC_ALL=C ls -l");
  ASSERT_EQ(rc3, 0);
  r = LsParser().Run(ls, rc3, nullptr, {});
  ASSERT_EQ(r.resultList.size(), 3u);
  EXPECT_EQ(r.resultList[0]["name"], "a.txt");
  EXPECT_EQ(r.resultList[0]["size"], "6");
  EXPECT_EQ(r.resultList[1]["name"], "b c.txt");
  EXPECT_EQ(r.resultList[2]["type"], "d");
  EXPECT_EQ(r.resultList[2]["owner"], owner_);

  // A command that fails answers "err" whatever it printed.
  auto [missing, rc4] = Shell(Cd() + "md5sum nosuchfile 2>&1");
  EXPECT_NE(rc4, 0);
  EXPECT_EQ(Md5sumParser().Run(missing, rc4, nullptr, {}).next, "err");
}

TEST_F(LiveOutput, IpAddrAndOsRelease) {
  auto [ip, rc] = Shell("ip -o addr 2>/dev/null");
  if (rc != 0) GTEST_SKIP() << "no ip command here";
  auto r = IpAddrParser().Run(ip, rc, nullptr, {});
  bool loopback = false;
  for (const auto& row : r.resultList) {
    loopback |= row["ifname"] == "lo" && row["address"] == "127.0.0.1" && row["prefix"] == "8";
  }
  EXPECT_TRUE(loopback);
  EXPECT_NE((*r.resultMap)["ipv4"].find("127.0.0.1"), std::string::npos);

  auto [id, rc2] = Shell(". /etc/os-release && printf %s \"$ID\"");
  if (rc2 != 0 || id.empty()) GTEST_SKIP() << "no /etc/os-release here";
  auto [text, rc3] = Shell("cat /etc/os-release");
  r = OsReleaseParser().Run(text, rc3, nullptr, {});
  EXPECT_EQ((*r.resultMap)["id"], id);
}

}  // namespace
}  // namespace library::rawk
