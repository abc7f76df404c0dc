// A child process killed in the middle of its work, for tests of what survives a writer's kill.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

namespace tools::testsupport {

// Runs work in a forked child, which tells its progress by calling report with a count (report
// is false once the parent no longer reads). Once a count of at least until has come, the child
// is killed with SIGKILL. Returns the highest count reported, a report written just before the
// kill included; below until when the child ended first, -1 when it could not start.
inline int KilledMidStream(const std::function<void(const std::function<bool(int)>& report)>& work,
                           int until) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return -1;
  }
  if (pid == 0) {
    ::close(fds[0]);
    work([&](int n) { return ::write(fds[1], &n, sizeof n) == sizeof n; });
    ::_exit(0);
  }
  ::close(fds[1]);
  int seen = -1, value = 0;
  while (seen < until && ::read(fds[0], &value, sizeof value) == sizeof value) {
    seen = std::max(seen, value);
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  while (::read(fds[0], &value, sizeof value) == sizeof value) seen = std::max(seen, value);
  ::close(fds[0]);
  return seen;
}

}  // namespace tools::testsupport
