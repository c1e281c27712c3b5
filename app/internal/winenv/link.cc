// The install's command link on systems without a registry: a symbolic link on the user's PATH.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "app/internal/winenv/winenv.h"
#include "base/error.h"
#include "base/file.h"
#include "base/path.h"
#include "base/random.h"

namespace quav::winenv {
namespace {

// The target of the symbolic link at path as it is written; nothing when it cannot be read.
std::optional<std::string> ReadLink(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

bool Within(std::string_view path, std::string_view root) {
  if (root == "/") return path.size() > 1 && path[0] == '/';
  return path.size() > root.size() && path.substr(0, root.size()) == root &&
         path[root.size()] == '/';
}

std::optional<std::string> RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// Whether the link at `link`, whose target reads `to`, is the install's own: its target lies
// inside root, as written or once both are resolved.
bool Ours(const std::string& link, const std::string& to, const std::string& root) {
  std::string target =
      base::IsAbsPath(to) ? base::CleanPath(to) : base::JoinPath(base::DirPath(link), to);
  if (Within(target, base::CleanPath(root))) return true;
  std::optional<std::string> real_target = RealPath(target);
  std::optional<std::string> real_root = RealPath(root);
  return real_target && real_root && Within(*real_target, *real_root);
}

[[noreturn]] void NotOurs(const std::string& link) {
  throw base::Error(ErrNotOurLink, link +
                                       " is not this install's link to quav, so it was left as it "
                                       "is: remove it, or link quav from another place");
}

// Puts a new link to target in place of the install's link at `link`, in one rename.
void Replace(const std::string& link, const std::string& target) {
  std::string temp = base::JoinPath(base::DirPath(link),
                                    "." + base::BasePath(link) + ".link-" + base::RandomHex(6));
  if (::symlink(target.c_str(), temp.c_str()) != 0) {
    throw base::ErrnoError("link " + link, errno);
  }
  if (::rename(temp.c_str(), link.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    throw base::ErrnoError("link " + link, err);
  }
}

}  // namespace

std::string CommandLinkPath(std::string_view home) {
  return base::JoinPath({home, ".local", "bin", "quav"});
}

bool LinkCommand(const std::string& link, const std::string& target, const std::string& root) {
  if (!base::IsAbsPath(link) || !base::IsAbsPath(target) || !base::IsAbsPath(root)) {
    throw base::Error(
        "the command link, its target and the install's root must be absolute "
        "paths");
  }
  const std::string dir = base::DirPath(link);
  base::MakeDirs(dir, 0755);
  // A second look when something appeared at the place between the first look and the link.
  for (int attempt = 0; attempt < 2; ++attempt) {
    struct stat st {};
    if (::lstat(link.c_str(), &st) != 0) {
      if (errno != ENOENT) throw base::ErrnoError("look at " + link, errno);
      // Nothing there: the link is made in place, and fails if something came meanwhile.
      if (::symlink(target.c_str(), link.c_str()) == 0) {
        base::SyncDir(dir);
        return true;
      }
      if (errno == EEXIST) continue;
      throw base::ErrnoError("link " + link, errno);
    }
    if (!S_ISLNK(st.st_mode)) NotOurs(link);
    std::optional<std::string> to = ReadLink(link);
    if (!to) NotOurs(link);
    if (*to == target) return false;
    if (!Ours(link, *to, root)) NotOurs(link);
    Replace(link, target);
    base::SyncDir(dir);
    return true;
  }
  NotOurs(link);
}

}  // namespace quav::winenv
