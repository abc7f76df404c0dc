// The Linux host's files: mode texts, owner and group from the account databases, and the
// access listing from the mode and the POSIX access lists.
#ifndef _WIN32
#include "platform/files_linux.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/platform.h"
#include "tools/testsupport/tempdir.h"

namespace platform::linuxfiles {
namespace {

namespace fs = std::filesystem;

TEST(ModeTextTest, KindsPermissionsAndSpecialBits) {
  struct Case {
    unsigned mode;
    std::string text;
  } cases[] = {
      {S_IFREG | 0644, "-rw-r--r--"},  {S_IFREG | 0444, "-r--r--r--"},
      {S_IFREG | 0755, "-rwxr-xr-x"},  {S_IFREG | 0000, "----------"},
      {S_IFDIR | 0755, "drwxr-xr-x"},  {S_IFDIR | 01777, "drwxrwxrwt"},
      {S_IFDIR | 01776, "drwxrwxrwT"}, {S_IFREG | 04755, "-rwsr-xr-x"},
      {S_IFREG | 04644, "-rwSr--r--"}, {S_IFREG | 02755, "-rwxr-sr-x"},
      {S_IFREG | 02745, "-rwxr-Sr-x"}, {S_IFCHR | 0666, "crw-rw-rw-"},
      {S_IFBLK | 0660, "brw-rw----"},  {S_IFIFO | 0600, "prw-------"},
      {S_IFSOCK | 0777, "srwxrwxrwx"},
  };
  for (const auto& c : cases) EXPECT_EQ(ModeText(c.mode), c.text) << std::oct << c.mode;
}

// A stored access list: version 2, then (tag, permissions, id) entries.
std::string Acl(std::initializer_list<std::tuple<uint16_t, uint16_t, uint32_t>> entries) {
  std::string v("\x02\x00\x00\x00", 4);
  auto put16 = [&](uint16_t x) {
    v += static_cast<char>(x & 0xff), v += static_cast<char>(x >> 8);
  };
  for (auto [tag, perm, id] : entries) {
    put16(tag);
    put16(perm);
    put16(static_cast<uint16_t>(id & 0xffff));
    put16(static_cast<uint16_t>(id >> 16));
  }
  return v;
}

constexpr uint32_t kNoID = 0xffffffff;

TEST(AccessEntriesTest, FromTheModeOrTheStoredLists) {
  EXPECT_EQ(AccessEntries(S_IFREG | 0640, "", ""),
            (std::vector<std::string>{"user::rw-", "group::r--", "other::---"}));
  // Named entries by name (uid 0 is root everywhere), unknown ids as numbers.
  const std::string access = Acl({{0x01, 6, kNoID},
                                  {0x02, 4, 0},
                                  {0x02, 7, 3999999},
                                  {0x04, 4, kNoID},
                                  {0x08, 5, 0},
                                  {0x10, 5, kNoID},
                                  {0x20, 0, kNoID}});
  EXPECT_EQ(AccessEntries(S_IFREG | 0650, access, ""),
            (std::vector<std::string>{"user::rw-", "user:root:r--", "user:3999999:rwx",
                                      "group::r--", "group:root:r-x", "mask::r-x", "other::---"}));
  const std::string dflt = Acl({{0x01, 7, kNoID}, {0x04, 5, kNoID}, {0x20, 5, kNoID}});
  EXPECT_EQ(AccessEntries(S_IFDIR | 0700, "", dflt),
            (std::vector<std::string>{"user::rwx", "group::---", "other::---", "default:user::rwx",
                                      "default:group::r-x", "default:other::r-x"}));
  // A value that is no access list is passed over.
  EXPECT_EQ(AccessEntries(S_IFREG | 0600, "junk", "").size(), 3u);
}

class LinuxFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_ + "/sub"); }
  tools::testsupport::TempDir tmp_{"linuxfiles"};
  std::string dir_ = tmp_.str();
};

TEST_F(LinuxFilesTest, StatOwnerAndAccounts) {
  const std::string f = dir_ + "/a.txt";
  std::ofstream(f) << "hello";
  ASSERT_EQ(::chmod(f.c_str(), 0640), 0);
  auto st = Host()->StatFile(f);
  ASSERT_EQ(st.err, nullptr);
  EXPECT_EQ(st.info.kind, FileKind::kRegular);
  EXPECT_EQ(st.info.size, 5);
  EXPECT_EQ(st.info.mode, "-rw-r-----");
  EXPECT_GT(st.info.mtime_sec, 1600000000);
  auto dir = Host()->StatFile(dir_ + "/sub");
  EXPECT_TRUE(dir.info.IsDir());
  EXPECT_EQ(dir.info.mode[0], 'd');
  auto missing = Host()->StatFile(dir_ + "/nope");
  ASSERT_NE(missing.err, nullptr);
  EXPECT_EQ(missing.err->Error(), "stat " + dir_ + "/nope: No such file or directory");

  auto own = Host()->FileOwner(f);
  ASSERT_EQ(own.err, nullptr);
  ASSERT_TRUE(own.owner && own.group);
  EXPECT_EQ(own.owner->id, std::to_string(::getuid()));
  EXPECT_EQ(own.group->id, std::to_string(::getegid()));
  EXPECT_TRUE(own.group->group);

  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  auto root = Host()->LookupAccount({"0", false});
  ASSERT_EQ(root.err, nullptr);
  EXPECT_EQ(root.name, "root");
  EXPECT_EQ(root.domain, std::string(host).substr(0, std::string(host).find('.')));
  EXPECT_EQ(Host()->LookupAccount({"0", true}).name, "root");
  auto gone = Host()->LookupAccount({"3999999", false});
  ASSERT_NE(gone.err, nullptr);
  EXPECT_EQ(gone.err->Error(), "unknown user id 3999999");
  EXPECT_EQ(Host()->LookupAccount({"3999999", true}).err->Error(), "unknown group id 3999999");
  // An id is the decimal digits of a 32-bit number, nothing else.
  for (const char* bad : {"12x", "+0", "-0", " 0", "", "4294967296"}) {
    auto r = Host()->LookupAccount({bad, false});
    ASSERT_NE(r.err, nullptr) << bad;
    EXPECT_EQ(r.err->Error(), "invalid account id \"" + std::string(bad) + "\"");
  }

  // The process's own account, by name alone.
  auto me = Host()->CurrentUser();
  ASSERT_EQ(me.err, nullptr);
  EXPECT_EQ(me.value, Host()->LookupAccount({std::to_string(::geteuid()), false}).name);
}

TEST_F(LinuxFilesTest, TheAccessListingOfADirectorysEntries) {
  std::ofstream(dir_ + "/b c.txt") << "x";
  std::ofstream(dir_ + "/a.txt") << "x";
  ASSERT_EQ(::chmod((dir_ + "/a.txt").c_str(), 0604), 0);
  ASSERT_EQ(::chmod((dir_ + "/b c.txt").c_str(), 0600), 0);
  ASSERT_EQ(::chmod((dir_ + "/sub").c_str(), 0750), 0);
  // A named entry on one file where the file system keeps access lists.
  const std::string acl =
      Acl({{0x01, 6, kNoID}, {0x02, 4, 0}, {0x04, 0, kNoID}, {0x10, 4, kNoID}, {0x20, 0, kNoID}});
  const bool with_acl = ::setxattr((dir_ + "/b c.txt").c_str(), "system.posix_acl_access",
                                   acl.data(), acl.size(), 0) == 0;
  ASSERT_EQ(::symlink("nowhere", (dir_ + "/dangling").c_str()), 0);

  auto r = Host()->ListAccess(dir_);
  ASSERT_EQ(r.err, nullptr);
  const std::string pad(dir_.size() + 1, ' ');
  std::string want =
      dir_ + "/a.txt user::rw-\n" + pad + "      group::---\n" + pad + "      other::r--\n\n";
  const std::string pad2(dir_.size() + 9, ' ');
  if (with_acl) {
    want += dir_ + "/b c.txt user::rw-\n" + pad2 + "user:root:r--\n" + pad2 + "group::---\n" +
            pad2 + "mask::r--\n" + pad2 + "other::---\n\n";
  } else {
    want += dir_ + "/b c.txt user::rw-\n" + pad2 + "group::---\n" + pad2 + "other::---\n\n";
  }
  want += dir_ + "/dangling: No such file or directory\n\n";
  want += dir_ + "/sub user::rwx\n" + std::string(dir_.size() + 5, ' ') + "group::r-x\n" +
          std::string(dir_.size() + 5, ' ') + "other::---\n\n";
  want += "Successfully processed 3 files; Failed processing 1 files\n";
  EXPECT_EQ(r.value, want);
  if (!with_acl) GTEST_SKIP() << "the temporary file system keeps no access lists";
}

TEST_F(LinuxFilesTest, ADirectoryThatCannotBeListed) {
  auto r = Host()->ListAccess(dir_ + "/nope");
  ASSERT_EQ(r.err, nullptr);
  EXPECT_EQ(r.value, dir_ + "/nope/*: No such file or directory\n" +
                         "Successfully processed 0 files; Failed processing 1 files\n");
}

}  // namespace
}  // namespace platform::linuxfiles
#endif  // _WIN32
