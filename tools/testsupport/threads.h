// The threads of this process as the system counts them, for tests of what holds a thread.
#pragma once

#include <fstream>
#include <string>

namespace tools::testsupport {

// The "Threads:" line of /proc/self/status; -1 where there is none to read (Windows).
inline long Threads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

}  // namespace tools::testsupport
