#include "agent/main/memory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "library/fd/fd.h"
#include "tools/testsupport/tempdir.h"

namespace agent::main {
namespace {

// The resident bytes of the mapping that starts at addr, from /proc/self/smaps; -1 if there is
// none.
long long Resident(const void* addr) {
  char start[32];
  std::snprintf(start, sizeof start, "%lx-", reinterpret_cast<unsigned long>(addr));
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool in = false;
  while (std::getline(smaps, line)) {
    if (line.rfind(start, 0) == 0) {
      in = true;
    } else if (in && line.rfind("Rss:", 0) == 0) {
      return std::atoll(line.c_str() + 4) * 1024;
    }
  }
  return -1;
}

// Mappings of one new file: one only read, one whose first page was changed before it was made
// read-only. The first is let go and reads the file's bytes again; the second keeps the change.
// The file's pages are dirty in the host's cache until they are written back, as a program's
// are for minutes after it is installed: that is no change of the process's.
TEST(ReleaseFilePages, LetsGoOfUnchangedFilePagesAndKeepsChangedOnes) {
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::size_t size = 16 * static_cast<std::size_t>(page);
  tools::testsupport::TempDir dir("memory");
  const std::string path = (dir / "data").string();
  {
    std::ofstream out(path, std::ios::binary);
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>('a' + i % 26));
  }
  library::fd::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  auto* clean =
      static_cast<const char*>(::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0));
  auto* changed =
      static_cast<char*>(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd.get(), 0));
  ASSERT_NE(clean, MAP_FAILED);
  ASSERT_NE(changed, MAP_FAILED);
  volatile char touched = 0;
  for (std::size_t i = 0; i < size; i += static_cast<std::size_t>(page)) touched = clean[i];
  (void)touched;
  changed[0] = '!';
  ASSERT_EQ(::mprotect(changed, size, PROT_READ), 0);
  ASSERT_EQ(Resident(clean), static_cast<long long>(size));
  const long long changed_resident = Resident(changed);
  ASSERT_GT(changed_resident, 0);

  EXPECT_GE(ReleaseFilePages(), size);

  EXPECT_EQ(Resident(clean), 0);
  EXPECT_EQ(Resident(changed), changed_resident);
  for (std::size_t i = 0; i < size; ++i) {
    ASSERT_EQ(clean[i], static_cast<char>('a' + i % 26)) << "at " << i;
  }
  EXPECT_EQ(changed[0], '!');
  ::munmap(const_cast<char*>(clean), size);
  ::munmap(changed, size);
}

}  // namespace
}  // namespace agent::main
