/*
 * Looks the home folder up afresh on each call and keeps nothing between calls.
 */
#include "app/internal/platform/home.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/error.h"

namespace quav::platform {

std::string HomeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit; the buffer is then 16384 bytes.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  int err = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
  // The error is the return value, not errno; a missing entry gives 0 and a null found.
  if (err != 0) throw base::ErrnoError("reading the home folder", err);
  if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
    throw base::Error("no home folder");
  }
  // Copied into the returned string before buf, which holds it, goes.
  return found->pw_dir;
}

}  // namespace quav::platform
