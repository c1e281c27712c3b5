/*
 * Cleans the path of a run's working folder and checks that it names an existing folder, throwing
 * a base::Error that tells the cases apart.
 */
#include "app/module/session/harness/internal/workdir/workdir.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <exception>

#include "base/error.h"
#include "base/path.h"

namespace quav::session::harness::workdir {

std::string Of(std::string_view dir) { return base::CleanPath(dir); }

void Check(const std::string& dir) {
  if (dir.empty()) throw base::Error("the run has no working folder");
  struct stat st;
  // stat follows links, so a link to a folder passes.
  if (::stat(dir.c_str(), &st) != 0) {
    // Saved at once, because building the messages below may change errno.
    int err = errno;
    if (err == ENOENT) throw base::Error(fmt::format("the working folder is not there: {}", dir));
    // The system error goes into the message and is also attached as the cause.
    base::ErrnoError cause("stat " + dir, err);
    throw base::Error(fmt::format("the working folder cannot be read: {}", cause.text()),
                      std::make_exception_ptr(cause));
  }
  if (!S_ISDIR(st.st_mode)) {
    throw base::Error(fmt::format("the working folder is not a folder: {}", dir));
  }
}

}  // namespace quav::session::harness::workdir
