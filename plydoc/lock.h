// The folder lock (a lock file created exclusively, taken over when older than 30 seconds) and
// the atomic replace of a document (a temporary file beside it renamed over it).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/duration.h"

namespace plydoc {

inline constexpr std::string_view kLockFileName = ".plydoc.lock";
// A lock file modified longer ago than this is taken to be left by a holder that died.
inline constexpr quav::base::Duration kStaleLockAge = std::chrono::seconds(30);

// A taken folder lock. Releasing it (Release or the destructor) removes the lock file, but only
// while that file is still the one this holder created: a holder that lost its lock to a take-over
// must not remove its successor's lock.
class HeldLock {
 public:
  HeldLock() = default;
  HeldLock(HeldLock&& other) noexcept;
  HeldLock& operator=(HeldLock&& other) noexcept;
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  ~HeldLock();

  void Release() noexcept;
  const std::string& path() const { return path_; }

 private:
  friend HeldLock acquireLock(const std::string& dir, quav::base::Duration timeout,
                              quav::base::TimeSource& clock);
  HeldLock(std::string path, std::string content, const struct stat& st)
      : path_(std::move(path)),
        content_(std::move(content)),
        dev_(st.st_dev),
        ino_(st.st_ino),
        mtime_(st.st_mtim) {}

  // What tells the lock file we created from a successor's.
  std::string path_;  // empty once released
  std::string content_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  struct timespec mtime_ {};
};

// Takes the lock of the folder, waiting at most about `timeout`, measured on `clock` (which also
// tells a lock file's age and dates the line written into it). Throws E_LOCKED.
HeldLock acquireLock(const std::string& dir, quav::base::Duration timeout,
                     quav::base::TimeSource& clock = quav::base::RealTime());

// 12 lowercase hexadecimal digits of secure randomness; the current time in nanoseconds since
// 1970 when the random source fails.
std::string randomSuffix();

// Replaces the existing file at `path` (after every symbolic link is resolved; the links stay) by
// `data`, so that a reader sees the old text or the new. Never creates a file. Throws E_WRITE.
void atomicWrite(const std::string& path, std::string_view data);

}  // namespace plydoc
