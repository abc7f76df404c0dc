#include "library/fd/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

namespace library::fd {
namespace {

bool Open(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

TEST(FdTest, OwnsOneDescriptorUntilItGoesOrIsReleased) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  {
    Fd read(ends[0]);
    Fd write(ends[1]);
    Fd moved = std::move(write);
    EXPECT_FALSE(write.valid());
    EXPECT_EQ(moved.get(), ends[1]);
    const int kept = read.Release();
    EXPECT_FALSE(read.valid());
    EXPECT_EQ(kept, ends[0]);
  }
  EXPECT_TRUE(Open(ends[0]));   // released: the caller's
  EXPECT_FALSE(Open(ends[1]));  // closed with its owner
  Fd again(ends[0]);
  EXPECT_EQ(again.CloseReporting(), 0);
  EXPECT_FALSE(Open(ends[0]));
  EXPECT_EQ(again.CloseReporting(), 0);  // nothing held: nothing closed twice
  Fd stale(ends[0]);                     // a descriptor closed behind its owner's back
  EXPECT_EQ(stale.CloseReporting(), EBADF);
}

}  // namespace
}  // namespace library::fd
