// Confined file reads: a folder opened as a root, inside which names are resolved without ever
// leading out of it (no "..", absolute name or link pointing outside) and without following a
// final link. The host reads agents' transcripts and skill files this way, from folders that the
// agents (and whatever they run) can write to.
//
// Confined creation: folders, files, links and modes made beneath the root with no symbolic link
// followed anywhere on the way. What an archive unpacks is made so: each entry's name passes a
// lexical check, but links made by earlier entries (one to ".", another to "y/..") could still
// lead a later name above the top if they were followed.
//
// On Linux it is openat2(2) with RESOLVE_BENEATH on a descriptor of the folder. Files are opened
// non-blocking, so that a named pipe put where a file is expected cannot hang a read, and only
// regular files are handed out. A file's identity is its device and inode.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/file.h"

namespace quav::platform {

// A name that leads outside its root.
inline constexpr base::Sentinel ErrEscapes{"path escapes from its folder"};
// A name that is a folder, link, pipe, socket or device where a regular file was wanted; the
// failure's text is "<name> is not a regular file".
// A confined read of anything but a regular file fails with the file layer's own sentinel.
using base::ErrNotRegular;

// What the system reports of a file.
struct FileInfo {
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint32_t mode = 0;  // type and permission bits, as st_mode
  int64_t size = 0;
  int64_t mtime_ns = 0;  // modification time, nanoseconds since 1970

  bool Regular() const noexcept;
  bool Dir() const noexcept;
  bool Link() const noexcept;
  // Whether both denote one file (device and inode).
  bool SameFile(const FileInfo& other) const noexcept {
    return dev == other.dev && ino == other.ino;
  }
};

// Status of a path, not following (Lstat) or following (Stat) a final link. Throws
// base::ErrnoError "lstat <path>: <reason>" (or "stat ...").
FileInfo Lstat(const std::string& path);
FileInfo Stat(const std::string& path);

// Whether the failure, or a cause in its chain, is the system's "no such file" (ENOENT).
bool IsNotFound(const std::exception& e) noexcept;
bool IsNotFound(const std::exception_ptr& e) noexcept;

// An open file for reading, owned; closed when it goes.
class File {
 public:
  File() = default;

  bool is_open() const noexcept { return fd_.valid(); }
  // The name it was opened by.
  const std::string& name() const noexcept { return name_; }
  // The information read from the open handle when it was opened.
  const FileInfo& info() const noexcept { return info_; }
  // The information now, from the handle. Throws base::ErrnoError.
  FileInfo Stat() const;

  // Up to n bytes at the offset; 0 at the end. Throws base::ErrnoError "read <name>: ...".
  size_t ReadAt(char* buf, size_t n, int64_t offset) const;
  // Up to n bytes from the file's own position, which moves past them; 0 at the end.
  size_t Read(char* buf, size_t n);

  void Close() noexcept;

 private:
  friend class Root;
  friend class Dir;
  File(base::Fd fd, std::string name, FileInfo info)
      : fd_(std::move(fd)), name_(std::move(name)), info_(info) {}

  base::Fd fd_;
  std::string name_;
  FileInfo info_;
};

// A folder opened as a root for names resolved inside it.
class Root {
 public:
  // Opens the folder. Throws base::ErrnoError "open <path>: <reason>".
  explicit Root(const std::string& path);

  const std::string& path() const noexcept { return path_; }

  // The name's information without following a final link. A name leading outside fails with
  // ErrEscapes ("lstat <name>: path escapes from its folder"); other failures are
  // base::ErrnoError "lstat <name>: <reason>".
  FileInfo Lstat(std::string_view name) const;

  // Opens the name for reading. Only a regular file is opened: a final link, a folder, a pipe
  // or a device fails with ErrNotRegular ("<name> is not a regular file"); a pipe never blocks
  // the call. A name leading outside fails with ErrEscapes; other failures are
  // base::ErrnoError "open <name>: <reason>".
  File Open(std::string_view name) const;

  // Confined creation. Names are relative ("a/b/c"); none of them follows a symbolic link on the
  // way or at the end, so a link made inside the root can never lead a later name out of it. A
  // name that climbs above the root fails with ErrEscapes, one that meets a link with ELOOP (or
  // ENOTDIR, where the link stands for the folder of the last element); other failures are
  // base::ErrnoError "<op> <name>: <reason>".

  // Makes the folder and its missing ancestors below the root with the mode (under the umask);
  // existing folders are fine. Throws for "mkdir".
  void MakeDirs(std::string_view name, mode_t mode) const;

  // Creates a new regular file, write-only and exclusive (EEXIST when anything is there, a link
  // too), with the mode (under the umask); its folder must be there. Throws for "create".
  base::Fd Create(std::string_view name, mode_t mode) const;

  // Makes a symbolic link holding `target` (never looked at); its folder must be there. Throws
  // for "symlink" (EEXIST when anything is there).
  void Symlink(std::string_view target, std::string_view name) const;

  // Sets the permission bits of a folder or file exactly, never through a link (a link at the
  // name fails with EOPNOTSUPP). Throws for "chmod".
  void Chmod(std::string_view name, mode_t mode) const;

  // Moves the file or folder at the path `from` (outside the root or in it, named as the caller
  // found it) to the name beneath the root, never over anything there (EEXIST). Throws for
  // "rename".
  void MoveIn(const std::string& from, std::string_view name) const;

 private:
  // The folder that holds the name's last element, opened for *at calls, and that element.
  // Throws for op.
  base::Fd Parent(std::string_view op, std::string_view name, std::string* last) const;

  base::Fd fd_;
  std::string path_;
};

}  // namespace quav::platform
