// Child processes for the tests of what several processes do at once: every child is forked
// first and held at one gate, then all are let go together, so that their work really overlaps.
//
//   std::vector<int> statuses = base::ForkAtOnce(6, [&](int i) { return Race(i) ? 0 : 3; });
//   for (int status : statuses) EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace quav::base {

// Forks n children; child i runs body(i) once all n are forked and exits with what it returns,
// or with 1 when it throws. Answers the children's wait statuses in the order of i. Throws
// ErrnoError when a fork or a wait fails; the children forked by then are let go without
// running body, and reaped.
inline std::vector<int> ForkAtOnce(int n, const std::function<int(int)>& body) {
  // The children start when the gate's last writer closes it; a byte read instead means "stop".
  int gate[2];
  if (::pipe(gate) != 0) throw ErrnoError("pipe", errno);
  std::vector<pid_t> pids;
  int fork_err = 0;
  for (int i = 0; i < n; ++i) {
    pid_t pid = ::fork();
    if (pid < 0) {
      fork_err = errno;
      break;
    }
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      ssize_t got;
      while ((got = ::read(gate[0], &c, 1)) < 0 && errno == EINTR) {
      }
      if (got != 0) ::_exit(127);
      int rc = 1;
      try {
        rc = body(i);
      } catch (...) {
      }
      ::_exit(rc);
    }
    pids.push_back(pid);
  }
  ::close(gate[0]);
  if (fork_err != 0) {
    // One byte for each child: every one of them reads one and stops.
    const std::string stop(pids.size(), 's');
    (void)!::write(gate[1], stop.data(), stop.size());
  }
  ::close(gate[1]);
  std::vector<int> statuses;
  int wait_err = 0;
  for (pid_t pid : pids) {
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (got != pid && wait_err == 0) wait_err = errno;
    statuses.push_back(status);
  }
  if (fork_err != 0) throw ErrnoError("fork", fork_err);
  if (wait_err != 0) throw ErrnoError("waitpid", wait_err);
  return statuses;
}

}  // namespace quav::base
