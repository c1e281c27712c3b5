// For tests that need a real second process (a lock holder, a child that outlives its parent).
#pragma once

#include <spawn.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace quav::platform::testing {

// Starts a program found on the PATH in a process group of its own, so that ending the group ends
// whatever the child started; its standard output goes to out_fd when that is not -1. The pid, or
// -1 when it could not start.
inline pid_t Spawn(const std::vector<std::string>& args, int out_fd = -1) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

}  // namespace quav::platform::testing
