#include "tools/testsupport/tempdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace tools::testsupport {
namespace {

namespace fs = std::filesystem;

TEST(TempDirTest, IsMadeUnderTmpdirAndGoesWithWhatATestLeftInIt) {
  TempDir outer("outer");
  fs::path made, locked;
  {
    ScopedTmpdir tmp(outer.path());
    ASSERT_NE(std::getenv("TMPDIR"), nullptr);
    EXPECT_EQ(std::getenv("TMPDIR"), outer.str());
    TempDir d("inner");
    made = d.path();
    EXPECT_EQ(made.parent_path(), outer.path());
    EXPECT_EQ(made.filename().string().rfind("inner-", 0), 0u);
    EXPECT_EQ(fs::status(made).permissions(), fs::perms::owner_all);
    // A directory the test took every permission from, with a file in it.
    locked = d / "locked";
    fs::create_directories(locked / "deeper");
    std::ofstream(locked / "deeper" / "f") << "x";
    fs::permissions(locked / "deeper", fs::perms::none);
    fs::permissions(locked, fs::perms::none);
  }
  const char* after = std::getenv("TMPDIR");
  EXPECT_TRUE(after == nullptr || outer.str() != after);
  EXPECT_FALSE(fs::exists(made));
  EXPECT_TRUE(fs::is_empty(outer.path()));
}

TEST(TempDirTest, TwoAreNeverTheSame) {
  TempDir a, b;
  EXPECT_NE(a.path(), b.path());
}

}  // namespace
}  // namespace tools::testsupport
