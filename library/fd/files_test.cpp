// File descriptors as the agent's files use them, on every host.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "library/fd/fd.h"
#include "tools/testsupport/tempdir.h"

namespace library::fd {
namespace {

std::string Read(const std::string& path) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string out;
  char buf[64];
  for (long n; f.valid() && (n = ::read(f.get(), buf, sizeof buf)) > 0;) out.append(buf, n);
  return out;
}

bool Write(const std::string& path, const std::string& text) {
  Fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!f.valid()) return false;
  const bool whole = ::write(f.get(), text.data(), text.size()) == static_cast<long>(text.size());
  return ::fsync(f.get()) == 0 && f.CloseReporting() == 0 && whole;
}

TEST(FilesTest, BytesComeBackAsWritten) {
  tools::testsupport::TempDir dir;
  const std::string path = dir.str() + "/data";
  // Line ends and a control-Z, which a text-mode descriptor would rewrite or stop at.
  const std::string bytes = std::string("a\nb\r\nc\x1a") + '\0' + "d";
  ASSERT_TRUE(Write(path, bytes));
  EXPECT_EQ(Read(path), bytes);
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, static_cast<long>(bytes.size()));
}

TEST(FilesTest, RenameReplacesAFileThatIsThere) {
  tools::testsupport::TempDir dir;
  const std::string from = dir.str() + "/new", to = dir.str() + "/old";
  ASSERT_TRUE(Write(from, "new"));
  ASSERT_TRUE(Write(to, "old"));
  EXPECT_EQ(RenameReplacing(from, to), 0);
  EXPECT_EQ(Read(to), "new");
  EXPECT_EQ(RenameReplacing(from, to), ENOENT);  // gone with the first rename
  EXPECT_EQ(Read(to), "new");
  EXPECT_EQ(::mkdir((dir.str() + "/sub").c_str(), 0700), 0);
  EXPECT_EQ(RenameReplacing(to, dir.str() + "/sub/moved"), 0);
  EXPECT_EQ(Read(dir.str() + "/sub/moved"), "new");
}

}  // namespace
}  // namespace library::fd
