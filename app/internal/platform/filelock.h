// The writer lock of a store: an exclusive lock on a lock file that is refused at once, never
// waited for, while another holder has it, and that the system drops when its holder ends.
//
// On Linux it is flock(2) on a descriptor opened with O_CLOEXEC, so that no program the host
// starts inherits the lock. flock belongs to the open file description, and code in this process
// could open the same file a second time; a process-wide table of the files locked here refuses
// that second holder as well, without asking the kernel.
#pragma once

#include <string>

#include "base/file.h"

namespace quav::platform {

class FileLock {
 public:
  // Opens the file for reading and writing, creating it with mode 0600 when missing. Throws
  // base::ErrnoError ("open <path>: <reason>").
  explicit FileLock(std::string path);
  // Releases the lock when held and closes the file.
  ~FileLock();

  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Takes the exclusive lock without waiting. False when another holder has it, in this process
  // or another; throws base::ErrnoError for any other failure of the system.
  bool TryLock();
  // Releases the lock; nothing when it is not held.
  void Unlock() noexcept;
  bool Held() const noexcept { return held_; }

  // The open descriptor, for writing the holder's process id into the file.
  int fd() const noexcept { return fd_.get(); }
  const std::string& path() const noexcept { return path_; }

 private:
  std::string path_;
  base::Fd fd_;
  bool held_ = false;
  // The file's identity while held_, the key of the process-wide table.
  unsigned long long dev_ = 0;
  unsigned long long ino_ = 0;
};

}  // namespace quav::platform
