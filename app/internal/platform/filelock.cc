/*
 * Grants the lock in two steps under one mutex: a table of device and inode pairs turns away a
 * second holder in this process, then a non-blocking flock turns away the rest. Success stores the
 * pair in the object too. Unlock uses that copy to strike the entry.
 */
#include "app/internal/platform/filelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <utility>

#include "base/error.h"

namespace quav::platform {

namespace {

// The files this process holds a FileLock on, by device and inode.
std::mutex held_mu;  // guards Held()
std::set<std::pair<unsigned long long, unsigned long long>>& HeldFiles() {
  // Never freed, so a FileLock destroyed during static destruction still finds its table.
  static auto* files = new std::set<std::pair<unsigned long long, unsigned long long>>();
  return *files;
}

}  // namespace

FileLock::FileLock(std::string path) : path_(std::move(path)) {
  fd_.Reset(::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd_.valid()) throw base::ErrnoError("open " + path_, errno);
}

FileLock::~FileLock() { Unlock(); }

bool FileLock::TryLock() {
  if (held_) return true;
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) throw base::ErrnoError("stat " + path_, errno);
  // Taken from the open descriptor, so two paths that lead to one inode give the same key.
  const std::pair<unsigned long long, unsigned long long> key{st.st_dev, st.st_ino};
  std::lock_guard lock(held_mu);
  if (HeldFiles().count(key) != 0) return false;
  while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    throw base::ErrnoError("flock " + path_, errno);
  }
  HeldFiles().insert(key);
  dev_ = key.first;
  ino_ = key.second;
  held_ = true;
  return true;
}

void FileLock::Unlock() noexcept {
  if (!held_) return;
  // Covers both steps, so no TryLock here sees the kernel lock free while the table still lists
  // the file.
  std::lock_guard lock(held_mu);
  ::flock(fd_.get(), LOCK_UN);
  HeldFiles().erase({dev_, ino_});
  held_ = false;
}

}  // namespace quav::platform
