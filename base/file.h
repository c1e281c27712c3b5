// Files and descriptors, for every package: the descriptor owner, whole writes and reads over a
// descriptor, whole-file reads (bounded or not, of regular files only), the atomic replace, the
// exclusive create, copies, links, renames, what is at a path, and folders made and listed.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quav::base {

// An owned descriptor, closed when the object goes. Move-only; -1 holds nothing.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up unclosed; the object then holds nothing.
  int Release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes what it holds (close's answer unheard) and holds fd instead.
  void Reset(int fd = -1) noexcept;
  // Closes now and answers close's errno, or 0 (also when it holds nothing). The descriptor is
  // gone either way: Linux frees the number even when close fails, so it is never closed twice.
  int Close() noexcept;

 private:
  int fd_ = -1;
};

// Writes all of `data`, going on after short writes and EINTR. Answers 0, or the errno of the
// write that failed (EAGAIN when a non-blocking descriptor is full). *written, when given, is
// set to the bytes that went through, on failure too.
int WriteAll(int fd, std::string_view data, size_t* written = nullptr) noexcept;

// Reads until the end of input or until `max` bytes have been read, appending to `out` and going
// on after EINTR. Answers 0, or the errno of the read that failed; what was read before it stays
// in `out`. The bytes go straight into `out`: one with room reserved for them is never
// reallocated, and so leaves no stray copy (of a key, say) behind.
int ReadAll(int fd, std::string& out, size_t max = SIZE_MAX);

// A file was larger than the bound its reader set.
inline constexpr Sentinel ErrFileTooLarge{"file too large"};

// The whole content of a file. Throws ErrnoError "read <path>: <strerror>".
std::string ReadFile(const std::string& path);

// The whole content of a file of at most `limit` bytes. At most limit + 1 bytes are read,
// whatever size the file claims (it may grow meanwhile, and /proc files claim none). Throws
// ErrnoError "read <path>: <strerror>", or an Error of kind ErrFileTooLarge
// "read <path>: larger than <limit> bytes".
std::string ReadFile(const std::string& path, size_t limit);

// A path names a folder, pipe, socket or device where a regular file was wanted.
inline constexpr Sentinel ErrNotRegular{"not a regular file"};

// The whole content of the regular file at `path` (links followed) of at most `limit` bytes, for
// files that someone may have replaced with a named pipe or a device: it is opened non-blocking,
// so that a pipe with no writer cannot hang the open, and anything but a regular file is refused
// before a byte is read. Throws ErrnoError "read <path>: <strerror>", an Error of kind
// ErrNotRegular "read <path>: not a regular file", or one of kind ErrFileTooLarge as
// ReadFile(path, limit) does.
std::string ReadRegularFile(const std::string& path, size_t limit);

// Writes `data` to `path` so that a reader sees the old content or the new, never a mixture:
// a temporary file beside it, created exclusively with the given mode (owner-only by default),
// flushed, renamed over the path, then the folder flushed. The temporary file is removed on
// every failure. Missing parent folders are not created. Throws ErrnoError
// "write <path>: <strerror>".
void WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);

// How WriteFileAtomic goes about it, for the writers that need other than the usual.
struct AtomicWrite {
  // The file's mode, set exactly whatever the umask.
  mode_t mode = 0600;
  // The temporary file's path, beside the path, in place of a fresh random name: a file or link
  // already there (left by a write that was cut off) is removed first, never written through.
  // A failure to make, fill or flush it is thrown as ErrnoError "write <temp>: <strerror>"; the
  // rename's failure still names the path.
  std::string temp;
  // Whether the folder is flushed after the rename.
  bool sync_dir = true;
  // Whether the temporary file stays when a step after its creation fails (the next write to the
  // same temp replaces it).
  bool keep_temp = false;
  // Moves the temporary file over the path, for a caller that must wait out a held file; a plain
  // rename when unset. Its failure is thrown unchanged.
  std::function<void(const std::string& from, const std::string& to)> rename;
};

// WriteFileAtomic(path, data, how.mode) with the choices of `how`.
void WriteFileAtomic(const std::string& path, std::string_view data, const AtomicWrite& how);

// Creates `path` holding `data` only when nothing is there yet (a dangling link counts as
// something): a temporary file beside it, created with exactly the mode, written and flushed, is
// linked into place, so a reader sees the whole file or none and of several writers exactly one
// wins. Where the file system makes no hard links, a rename that never replaces does the same.
// The temporary name never stays behind; missing parent folders are not created. Throws
// ErrnoError "create <path>: <strerror>", whose err() is EEXIST when the path was taken.
void CreateFileExclusive(const std::string& path, std::string_view data, mode_t mode = 0600);

// Streams what the descriptor `in` holds, from where it stands to its end, onto the descriptor
// `out`, going on after EINTR and short writes. Throws ErrnoError "read <from>: <strerror>" or
// "write <to>: <strerror>", `from` and `to` being the names the texts give the two.
void CopyAll(int in, const std::string& from, int out, const std::string& to);

// Copies the regular file `from` to `to`, streamed: `from` is opened without following a final
// link, `to` is created or truncated (a final link refused) and given exactly the mode. What was
// written before a failure stays at `to`. Throws ErrnoError "open <from>", "open <to>",
// "read <from>", "write <to>", "chmod <to>" or "close <to>", each with ": <strerror>".
void CopyFile(const std::string& from, const std::string& to, mode_t mode);

// The target a symbolic link holds, whatever its length. Throws ErrnoError
// "readlink <path>: <strerror>".
std::string ReadLink(const std::string& path);

// Makes a symbolic link at `path` holding `target`. Throws ErrnoError
// "symlink <path>: <strerror>" (EEXIST when anything is there).
void MakeSymlink(const std::string& target, const std::string& path);

// Renames `from` to `to`, replacing a file (or an empty folder, for a folder) there. Throws
// ErrnoError "rename <from> <to>: <strerror>".
void Rename(const std::string& from, const std::string& to);

// What lstat(2) (the final link not followed) or stat(2) (links followed) answers of the path: 0
// when something is there (for Lstat a dangling link too), else the errno of the failure,
// ENOENT when nothing is.
int LstatErrno(const std::string& path) noexcept;
int StatErrno(const std::string& path) noexcept;

// Whether the path names a folder, links followed.
bool IsDir(const std::string& path) noexcept;

// The path made absolute with every link and "." or ".." resolved; none when that fails (a
// missing element among the reasons).
std::optional<std::string> RealPath(const std::string& path);

// Makes one folder with the mode (under the umask); its parent must be there. Throws ErrnoError
// "mkdir <path>: <strerror>" (EEXIST when anything is there, a dangling link too).
void MakeDir(const std::string& path, mode_t mode);

// Creates the folder and its missing parents with the mode (owner-only by default); an existing
// folder is fine.
void MakeDirs(const std::string& path, mode_t mode = 0700);

// The names of a folder's entries in byte order, without "." and "..". Throws ErrnoError
// "open <path>: ..." or "readdir <path>: ...".
std::vector<std::string> ListDir(const std::string& path);

// Flushes a folder to stable storage (after a rename in it); failures are ignored.
void SyncDir(const std::string& path) noexcept;

}  // namespace quav::base
