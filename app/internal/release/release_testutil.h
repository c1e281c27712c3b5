// Tests of the release code: small trees written in a temporary folder, and the outside tools
// (zip, tar, zstd, minisign, python3) run through the shell.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>

#include "base/file.h"
#include "base/shell_testing.h"

namespace quav::release::testing {

// Writes a file (its folders made) with the mode.
inline void Put(const std::string& path, const std::string& data, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::filesystem::remove(path);
  base::WriteFileAtomic(path, data, mode);
}

inline void Link(const std::string& target, const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::filesystem::create_symlink(target, path);
}

// Runs a shell command line; fails the test when it does not exit 0.
inline std::string Sh(const std::string& cmd) {
  auto [out, code] = base::testing::RunShell(cmd + " 2>&1");
  EXPECT_EQ(code, 0) << cmd << "\n" << out;
  return out;
}

// The shell's quoting of a text.
inline std::string Q(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace quav::release::testing
