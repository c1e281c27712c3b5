#include "plydoc/lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/error.h"
#include "base/file.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/random.h"
#include "plydoc/error.h"

namespace plydoc {

using quav::base::Duration;
using quav::base::ErrnoError;
using quav::base::Quote;
using quav::base::Time;

namespace {

std::exception_ptr Errno(std::string what, int err) {
  return std::make_exception_ptr(ErrnoError(std::move(what), err));
}

Time MTimeOf(const struct stat& st) {
  return Time(std::chrono::seconds(st.st_mtim.tv_sec) +
              std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// Moves a stale lock file out of the way and removes it. The rename works by name, so between
// our look at the stale file and the rename another writer may have taken the stale lock over
// and created a fresh one: then it is that fresh lock we moved, and it goes back in place, or
// two writers would hold the folder at once.
void TakeOver(const std::string& lock_path, const struct stat& examined) {
  std::string aside = lock_path + "." + randomSuffix();
  if (::rename(lock_path.c_str(), aside.c_str()) != 0) return;
  // The inode number alone does not tell: the winner's new file may reuse the stale one's.
  struct stat st;
  bool same = ::stat(aside.c_str(), &st) == 0 && st.st_dev == examined.st_dev &&
              st.st_ino == examined.st_ino && st.st_mtim.tv_sec == examined.st_mtim.tv_sec &&
              st.st_mtim.tv_nsec == examined.st_mtim.tv_nsec;
  if (!same) {
    // link() fails rather than replace a lock that yet another writer made meanwhile.
    (void)::link(aside.c_str(), lock_path.c_str());
  }
  ::unlink(aside.c_str());
}

}  // namespace

HeldLock::HeldLock(HeldLock&& other) noexcept
    : path_(std::move(other.path_)),
      content_(std::move(other.content_)),
      dev_(other.dev_),
      ino_(other.ino_),
      mtime_(other.mtime_) {
  other.path_.clear();
}

HeldLock& HeldLock::operator=(HeldLock&& other) noexcept {
  if (this != &other) {
    Release();
    path_ = std::move(other.path_);
    content_ = std::move(other.content_);
    dev_ = other.dev_;
    ino_ = other.ino_;
    mtime_ = other.mtime_;
    other.path_.clear();
  }
  return *this;
}

HeldLock::~HeldLock() { Release(); }

void HeldLock::Release() noexcept {
  if (path_.empty()) return;
  std::string path = std::move(path_);
  path_.clear();
  // Only while the file is still ours: the same file (device, inode and modification time) with
  // the line we wrote. An inode number can be reused by a successor's new file, the line by a
  // successor in this process within the same second.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_ ||
      st.st_mtim.tv_sec != mtime_.tv_sec || st.st_mtim.tv_nsec != mtime_.tv_nsec) {
    return;
  }
  try {
    if (quav::base::ReadFile(path) != content_) return;
  } catch (...) {
    return;
  }
  ::unlink(path.c_str());
}

HeldLock acquireLock(const std::string& dir, Duration timeout, quav::base::TimeSource& clock) {
  const std::string lock_path = quav::base::JoinPath(dir, kLockFileName);
  // On the steady reading: setting the system time must not stretch or cut the wait.
  const quav::base::Instant deadline = quav::base::Later(clock.Steady(), timeout);
  Duration pause = std::chrono::milliseconds(5);
  for (;;) {
    int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      std::string content = fmt::format("{{\"pid\": {}, \"created\": {}}}\n", ::getpid(),
                                        Quote(quav::base::FormatRFC3339(clock.Now())));
      (void)quav::base::WriteAll(fd, content);
      struct stat st {};
      ::fstat(fd, &st);  // after the write, so that the time stamp is the file's last one
      ::close(fd);
      return HeldLock(lock_path, std::move(content), st);
    }
    int err = errno;
    if (err != EEXIST) {
      throw wrapf(E_LOCKED, Errno("open " + lock_path, err), "cannot create lock file {}",
                  Quote(lock_path));
    }
    struct stat st;
    if (::stat(lock_path.c_str(), &st) == 0 && clock.Now() - MTimeOf(st) > kStaleLockAge) {
      TakeOver(lock_path, st);
      continue;
    }
    if (clock.Steady() > deadline) {
      throw errorf(E_LOCKED, "lock file {} is held by another writer (waited {})", Quote(lock_path),
                   quav::base::FormatDuration(timeout));
    }
    clock.SleepFor({}, pause);
    if (pause < std::chrono::milliseconds(100)) pause *= 2;
  }
}

std::string randomSuffix() {
  try {
    return quav::base::RandomHex(6);
  } catch (...) {
    return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count());
  }
}

void atomicWrite(const std::string& path, std::string_view data) {
  // realpath fails for a missing file and for a link that leads nowhere, so no new file is ever
  // made where a link points.
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) {
    int err = errno;
    throw wrapf(E_WRITE, Errno("realpath " + path, err), "cannot resolve {}", Quote(path));
  }
  const std::string resolved = real;
  std::free(real);

  struct stat st;
  if (::stat(resolved.c_str(), &st) != 0) {
    int err = errno;
    throw wrapf(E_WRITE, Errno("stat " + resolved, err), "cannot stat {}", Quote(resolved));
  }

  try {
    quav::base::WriteFileAtomic(resolved, data, st.st_mode & 0777);
  } catch (const quav::base::Error&) {
    throw wrapf(E_WRITE, std::current_exception(), "cannot replace {}", Quote(resolved));
  }
}

}  // namespace plydoc
