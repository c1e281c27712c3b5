// Tests and benchmarks: a shell command line run to its end, with what it printed.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>

#include "base/quote.h"

namespace quav::base::testing {

// The text single-quoted for /bin/sh.
inline std::string ShellQuoted(const std::string& s) { return ShellQuote(s); }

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

// What a command line wrote on each stream, kept apart, and its exit code.
struct Streams {
  std::string out;
  std::string err;
  int code = -1;
};

// Runs the command line as RunShell does, its errors kept apart from its output: a test that
// reads the output as data must not meet a notice the program wrote on its errors.
inline Streams RunShellApart(const std::string& cmd) {
  const char* dir = std::getenv("TMPDIR");
  std::string path =
      std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/quav-err-XXXXXX";
  int fd = ::mkstemp(path.data());
  if (fd < 0) return {"", "", -1};
  ::close(fd);
  Streams s;
  std::tie(s.out, s.code) = RunShell("{ " + cmd + "\n} 2>'" + path + "'");
  std::ifstream in(path, std::ios::binary);
  std::ostringstream err;
  err << in.rdbuf();
  s.err = err.str();
  ::unlink(path.c_str());
  return s;
}

}  // namespace quav::base::testing
