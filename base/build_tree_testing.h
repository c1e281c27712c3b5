// Tests and benchmarks: the build folder a program was built in and the source folder it was
// configured from, found when the program runs, so that no compile line names the checkout's
// place (the compiler cache then serves a clone in another folder from the same objects).
//
// The build folder is the nearest folder above the running program that holds CMakeCache.txt;
// the source folder is the one that cache names as CMAKE_HOME_DIRECTORY. The build names the
// programs a test starts as expressions over BuiltFile (quav_test_programs, cmake/package.cmake).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace quav::base::testing {

namespace build_tree_detail {

struct Tree {
  std::string binary;
  std::string source;
};

[[noreturn]] inline void Fail(const std::string& why) {
  std::fprintf(stderr, "build tree: %s\n", why.c_str());
  std::abort();
}

inline Tree Find() {
  std::string exe(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size());
  if (n <= 0 || static_cast<size_t>(n) >= exe.size()) Fail("cannot read /proc/self/exe");
  exe.resize(static_cast<size_t>(n));
  std::string dir = exe.substr(0, exe.rfind('/'));
  while (!dir.empty()) {
    std::ifstream cache(dir + "/CMakeCache.txt");
    if (cache) {
      constexpr std::string_view kKey = "CMAKE_HOME_DIRECTORY:INTERNAL=";
      for (std::string line; std::getline(cache, line);) {
        if (line.starts_with(kKey)) return Tree{dir, line.substr(kKey.size())};
      }
      Fail(dir + "/CMakeCache.txt names no CMAKE_HOME_DIRECTORY");
    }
    dir.resize(dir.rfind('/'));
  }
  Fail("no folder above " + exe + " holds CMakeCache.txt");
}

inline const Tree& Get() {
  static const Tree tree = Find();
  return tree;
}

}  // namespace build_tree_detail

// The build folder (CMAKE_BINARY_DIR of the build that made the running program).
inline const std::string& BinaryDir() { return build_tree_detail::Get().binary; }

// The source folder the build was configured from.
inline const std::string& SourceDir() { return build_tree_detail::Get().source; }

// A file the build made, by its path below the build folder.
inline std::string BuiltFile(std::string_view relative) {
  return BinaryDir() + "/" + std::string(relative);
}

}  // namespace quav::base::testing
