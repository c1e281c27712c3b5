#include "base/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "base/error.h"
#include "base/path.h"
#include "base/random.h"

namespace quav::base {
namespace {

// What one read or write asks for at most.
constexpr size_t kChunk = 64 * 1024;

// A fresh name beside the path for the file that will take its place.
std::string TempBeside(const std::string& path) {
  return JoinPath(DirPath(path), "." + BasePath(path) + "." + RandomHex(8));
}

// Opens a new temporary file and fills it: created exclusively, given exactly the mode (the
// umask has narrowed the one given to open), written, flushed and closed. Answers 0 or the errno
// of the step that failed; the caller removes the name.
int WriteTemp(const std::string& tmp, std::string_view data, mode_t mode, bool* created) {
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  *created = fd.valid();
  if (!fd.valid()) return errno;
  if (::fchmod(fd.get(), mode) != 0) return errno;
  if (int err = WriteAll(fd.get(), data); err != 0) return err;
  if (::fsync(fd.get()) != 0) return errno;
  return fd.Close();
}

// Reads an open file of at most `limit` bytes for ReadFile(path, limit); `size` is what the file
// claims to hold, room reserved for it and no more.
std::string ReadBounded(const Fd& fd, const std::string& path, size_t limit, size_t size) {
  std::string out;
  out.reserve(std::min(size, limit));
  // One byte past the bound tells a file that is larger, whatever its size said.
  const size_t max = limit == SIZE_MAX ? limit : limit + 1;
  if (int err = ReadAll(fd.get(), out, max); err != 0) throw ErrnoError("read " + path, err);
  if (out.size() > limit) {
    throw Error(ErrFileTooLarge,
                "read " + path + ": larger than " + std::to_string(limit) + " bytes");
  }
  return out;
}

// Whether link failed because the file system makes no hard links at all.
bool NoHardLinks(int err) { return err == EPERM || err == EOPNOTSUPP || err == ENOSYS; }

}  // namespace

void Fd::Reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int Fd::Close() noexcept {
  if (fd_ < 0) return 0;
  int rc = ::close(Release());
  return rc == 0 ? 0 : errno;
}

int WriteAll(int fd, std::string_view data, size_t* written) noexcept {
  size_t done = 0;
  int err = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n == 0) {
      err = EIO;  // no progress and no reason: going on would never end
      break;
    } else if (errno != EINTR) {
      err = errno;
      break;
    }
  }
  if (written != nullptr) *written = done;
  return err;
}

int ReadAll(int fd, std::string& out, size_t max) {
  size_t got = 0;
  while (got < max) {
    const size_t at = out.size();
    const size_t ask = std::min(max - got, kChunk);
    out.resize(at + ask);
    ssize_t n = ::read(fd, out.data() + at, ask);
    int err = errno;
    out.resize(at + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n < 0) {
      if (err == EINTR) continue;
      return err;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return 0;
}

std::string ReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) throw ErrnoError("read " + path, errno);
  std::string out;
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) out.reserve(st.st_size);
  if (int err = ReadAll(fd.get(), out); err != 0) throw ErrnoError("read " + path, err);
  return out;
}

std::string ReadFile(const std::string& path, size_t limit) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) throw ErrnoError("read " + path, errno);
  struct stat st;
  const bool regular = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
  return ReadBounded(fd, path, limit, regular ? static_cast<size_t>(st.st_size) : 0);
}

std::string ReadRegularFile(const std::string& path, size_t limit) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) throw ErrnoError("read " + path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw ErrnoError("read " + path, errno);
  if (!S_ISREG(st.st_mode)) throw Error(ErrNotRegular, "read " + path + ": " + ErrNotRegular.text);
  // Non-blocking was for the open alone; the reads are of a regular file and plain.
  if (int fl = ::fcntl(fd.get(), F_GETFL); fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return ReadBounded(fd, path, limit, static_cast<size_t>(st.st_size));
}

void WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  AtomicWrite how;
  how.mode = mode;
  WriteFileAtomic(path, data, how);
}

void WriteFileAtomic(const std::string& path, std::string_view data, const AtomicWrite& how) {
  const bool chosen = !how.temp.empty();
  const std::string tmp = chosen ? how.temp : TempBeside(path);
  // The name goes on a failure, unless the caller keeps it for the next write to replace.
  auto fail = [&](bool created, const std::string& named, int err) {
    if (created && !how.keep_temp) ::unlink(tmp.c_str());
    throw ErrnoError("write " + named, err);
  };
  bool created = false;
  int err = WriteTemp(tmp, data, how.mode, &created);
  if (err == EEXIST && chosen) {
    // Left by a write that was cut off: the name goes and a file of this write's own is made.
    err = ::unlink(tmp.c_str()) == 0 ? WriteTemp(tmp, data, how.mode, &created) : errno;
  }
  if (err != 0) fail(created, chosen ? tmp : path, err);
  if (how.rename) {
    try {
      how.rename(tmp, path);
    } catch (...) {
      if (!how.keep_temp) ::unlink(tmp.c_str());
      throw;
    }
  } else if (::rename(tmp.c_str(), path.c_str()) != 0) {
    fail(true, path, errno);
  }
  if (how.sync_dir) SyncDir(DirPath(path));
}

void CreateFileExclusive(const std::string& path, std::string_view data, mode_t mode) {
  const std::string tmp = TempBeside(path);
  bool created = false;
  int err = WriteTemp(tmp, data, mode, &created);
  bool moved = false;
  if (err == 0 && ::link(tmp.c_str(), path.c_str()) != 0) {
    err = errno;
    if (NoHardLinks(err)) {
      if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
        moved = true;
        err = 0;
      } else if (errno == EEXIST) {
        err = EEXIST;
      }
    }
  }
  // After a link the file lives on under path alone.
  if (created && !moved) ::unlink(tmp.c_str());
  if (err != 0) throw ErrnoError("create " + path, err);
  SyncDir(DirPath(path));
}

void CopyAll(int in, const std::string& from, int out, const std::string& to) {
  // Streamed rather than held: the file may be large.
  std::string buf(kChunk, '\0');
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw ErrnoError("read " + from, errno);
    if (n == 0) break;
    if (int err = WriteAll(out, std::string_view(buf.data(), static_cast<size_t>(n))); err != 0) {
      throw ErrnoError("write " + to, err);
    }
  }
}

void CopyFile(const std::string& from, const std::string& to, mode_t mode) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in.valid()) throw ErrnoError("open " + from, errno);
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!out.valid()) throw ErrnoError("open " + to, errno);
  CopyAll(in.get(), from, out.get(), to);
  // The umask may have narrowed the mode the file was created with.
  if (::fchmod(out.get(), mode) != 0) throw ErrnoError("chmod " + to, errno);
  in.Reset();
  if (int err = out.Close(); err != 0) throw ErrnoError("close " + to, err);
}

std::string ReadLink(const std::string& path) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) throw ErrnoError("readlink " + path, errno);
    // A target that fills the buffer may have been cut: asked again with room to spare.
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

void MakeSymlink(const std::string& target, const std::string& path) {
  if (::symlink(target.c_str(), path.c_str()) != 0) throw ErrnoError("symlink " + path, errno);
}

void Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    throw ErrnoError("rename " + from + " " + to, errno);
  }
}

int LstatErrno(const std::string& path) noexcept {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? 0 : errno;
}

int StatErrno(const std::string& path) noexcept {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

bool IsDir(const std::string& path) noexcept {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

void MakeDir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) throw ErrnoError("mkdir " + path, errno);
}

void MakeDirs(const std::string& path, mode_t mode) {
  // One look: a folder made by someone else between two looks must not read as something else.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw ErrnoError("mkdir " + path, ENOTDIR);
  }
  // The parent is everything before the last element (trailing slashes skipped).
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  if (j > 1) MakeDirs(path.substr(0, j - 1), mode);
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // "a/." and the like, or a folder made meanwhile by someone else.
    if (IsDir(path)) return;
    throw ErrnoError("mkdir " + path, err);
  }
}

void SyncDir(const std::string& path) noexcept {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::vector<std::string> ListDir(const std::string& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), &::closedir);
  if (!dir) throw ErrnoError("open " + path, errno);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) throw ErrnoError("readdir " + path, errno);
      break;
    }
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace quav::base
