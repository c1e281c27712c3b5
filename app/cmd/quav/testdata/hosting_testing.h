// What the tests of reaching and serving a host share: a home folder of their own for every
// process they start, the configuration flags of a host inside a temporary folder, and the
// processes of the program that serve a socket.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/cmd/quav/connect.h"
#include "app/internal/platform/proc_testutil.h"
#include "base/build_tree_testing.h"
#include "base/file.h"
#include "base/shell_testing.h"
#include "base/temp_dir.h"

namespace quav::cmd::testing {

using base::testing::RunShell;

// The NUL-separated words of /proc/<pid>/cmdline; empty when the process is gone.
inline std::vector<std::string> CommandLine(pid_t pid) {
  std::string raw;
  try {
    raw = base::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  } catch (const std::exception&) {
    return {};
  }
  std::vector<std::string> words;
  size_t at = 0;
  while (at < raw.size()) {
    size_t end = raw.find('\0', at);
    if (end == std::string::npos) end = raw.size();
    words.push_back(raw.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

// The processes whose command line is the program serving with the socket among its words.
inline std::vector<pid_t> Serving(const std::string& program, const std::string& socket) {
  std::vector<pid_t> found;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return found;
  while (dirent* e = ::readdir(d)) {
    pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::vector<std::string> words = CommandLine(pid);
    if (words.size() < 2 || words[0] != program || words[1] != "serve") continue;
    for (const std::string& w : words) {
      if (w == socket) found.push_back(pid);
    }
  }
  ::closedir(d);
  return found;
}

// A host's folders in a temporary folder, HOME pointed there for this process and its children
// while it lives, and every host serving its socket stopped when it goes.
class HostFolders {
 public:
  HostFolders() {
    if (const char* h = std::getenv("HOME")) home_ = h;
    ::setenv("HOME", (dir_.path() + "/home").c_str(), 1);
    base::MakeDirs(dir_.path() + "/home", 0700);
  }
  ~HostFolders() {
    for (pid_t pid : Serving(QUAV_BIN, socket())) ::kill(pid, SIGKILL);
    if (home_) {
      ::setenv("HOME", home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  HostFolders(const HostFolders&) = delete;
  HostFolders& operator=(const HostFolders&) = delete;

  std::string config() const { return dir_.path() + "/conf"; }
  std::string data() const { return dir_.path() + "/data"; }
  std::string socket() const { return dir_.path() + "/data/quav.sock"; }
  // The configuration flags of a command line for this host; nothing of it reaches outside the
  // temporary folder.
  std::map<std::string, std::string> flags() const {
    return {{"config", config()},
            {"data-dir", data()},
            {"harness-connect", "off"},
            {"host-own-scope", "false"},
            {"socket", socket()}};
  }
  cli::Global global() const {
    cli::Global g;
    g.ConfFlags = flags();
    return g;
  }

 private:
  base::TempDir dir_;
  std::optional<std::string> home_;
};

// A lookup of no variables at all.
inline EnvLookup NoVariables() {
  return [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
}

}  // namespace quav::cmd::testing
