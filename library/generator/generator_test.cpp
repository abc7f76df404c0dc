#include "library/generator/generator.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace library::generator {
namespace {

TEST(GeneratorTest, CreateIDIsAVersion4UUIDText) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = CreateID();
    ASSERT_EQ(id.size(), 36u);
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

#ifndef _WIN32
// Identifiers are drawn ahead per thread: a forked child must not take the ones its parent has
// drawn and not used yet.
TEST(GeneratorTest, AForkedChildDoesNotRepeatItsParent) {
  (void)CreateID();  // the parent has drawn ahead
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string id = CreateID();
    (void)!::write(fds[1], id.data(), id.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string child(36, '\0');
  ASSERT_EQ(::read(fds[0], child.data(), child.size()), 36);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_NE(CreateID(), child);
}
#endif

TEST(GeneratorTest, UUIDTextSetsVersionAndVariantBits) {
  std::array<std::uint8_t, 16> ones;
  ones.fill(0xff);
  EXPECT_EQ(UUIDText(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(UUIDText({}), "00000000-0000-4000-8000-000000000000");
}

}  // namespace
}  // namespace library::generator
