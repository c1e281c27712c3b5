// Fixtures shared by plydoc's tests: a temporary folder, the code and message of a failure, and a
// second process that holds a folder's lock.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/file.h"
#include "plydoc/error.h"
#include "plydoc/lock.h"

namespace plydoc::fixture {

// A folder of its own under the temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "plydoc-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Writes a file at a path relative to the folder, making its folders; answers its path.
  std::string Write(const std::string& rel, std::string_view text) const {
    std::filesystem::path p = std::filesystem::path(path_) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  std::string Read(const std::string& rel) const { return quav::base::ReadFile(path_ + "/" + rel); }
  // The names in the folder, sorted.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path_)) {
      out.push_back(e.path().filename());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::string path_;
};

// The code and the message of the plydoc::Error that f throws; "no failure" when it throws none.
template <class F>
std::pair<std::string, std::string> Failure(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return {e.Code(), e.Msg()};
  }
  return {"", "no failure"};
}

// A child process that takes the folder's lock and holds it until Release (or destruction).
class LockHolder {
 public:
  explicit LockHolder(const std::string& dir) {
    int ready[2], done[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(done), 0);
    child_ = ::fork();
    if (child_ == 0) {
      ::close(ready[0]);
      ::close(done[1]);
      int status = 0;
      try {
        HeldLock lock = acquireLock(dir, std::chrono::seconds(1));
        char c = 'x';
        if (::write(ready[1], &c, 1) != 1) status = 2;
        while (::read(done[0], &c, 1) > 0) {
        }
      } catch (...) {
        status = 1;
      }
      ::_exit(status);
    }
    ::close(ready[1]);
    ::close(done[0]);
    done_ = done[1];
    char c;
    held_ = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~LockHolder() { Release(); }

  bool held() const { return held_; }

  // Lets the child release the lock and exit; answers whether it exited cleanly.
  bool Release() {
    if (child_ <= 0) return false;
    ::close(done_);
    int status = 0;
    bool ok =
        ::waitpid(child_, &status, 0) == child_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    child_ = -1;
    return ok;
  }

 private:
  pid_t child_ = -1;
  int done_ = -1;
  bool held_ = false;
};

}  // namespace plydoc::fixture
