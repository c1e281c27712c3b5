// What the libFuzzer targets share. A failure a reader may not give is left to escape the target
// (libFuzzer stops on it and keeps the input); a broken oracle stops the run here, with its
// reason, for the same effect.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace quav::base {

// Prints "fuzz oracle: <what>" and aborts.
[[noreturn]] inline void FuzzFail(std::string_view what) {
  std::fprintf(stderr, "fuzz oracle: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

inline void FuzzCheck(bool holds, std::string_view what) {
  if (!holds) FuzzFail(what);
}

}  // namespace quav::base
