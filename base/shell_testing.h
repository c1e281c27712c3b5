// Tests and benchmarks: a shell command line run to its end, with what it printed.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <utility>

namespace quav::base::testing {

// Runs the command line through /bin/sh and waits for it; its standard output (add "2>&1" for
// its errors too) and its exit code, -1 when it could not be started or did not exit.
inline std::pair<std::string, int> RunShell(const std::string& cmd) {
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return {"", -1};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int status = ::pclose(f);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace quav::base::testing
