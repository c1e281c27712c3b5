#include "app/internal/platform/beneath.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "app/internal/platform/beneath_detail.h"

namespace quav::platform {

FileInfo InfoOf(const struct stat& st) {
  FileInfo info;
  info.dev = st.st_dev;
  info.ino = st.st_ino;
  info.mode = st.st_mode;
  info.size = st.st_size;
  info.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return info;
}

[[noreturn]] void Fail(std::string_view op, std::string_view name, int err) {
  if (err == EXDEV) {
    throw base::Error(ErrEscapes, fmt::format("{} {}: {}", op, name, ErrEscapes.text));
  }
  throw base::ErrnoError(fmt::format("{} {}", op, name), err);
}

[[noreturn]] void NotRegular(std::string_view name) {
  throw base::Error(ErrNotRegular, fmt::format("{} is not a regular file", name));
}

int OpenBeneath(int root, std::string_view name, uint64_t flags, uint64_t resolve) {
  std::string path(name);
  struct open_how how {};
  how.flags = flags | O_CLOEXEC | O_NOFOLLOW;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | resolve;
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN: a rename raced with the resolution of ".."; the kernel asks for a retry.
    if (errno == EINTR || (errno == EAGAIN && attempt < 8)) continue;
    return -1;
  }
}

bool FileInfo::Regular() const noexcept { return S_ISREG(mode); }
bool FileInfo::Dir() const noexcept { return S_ISDIR(mode); }
bool FileInfo::Link() const noexcept { return S_ISLNK(mode); }

FileInfo Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw base::ErrnoError("lstat " + path, errno);
  return InfoOf(st);
}

FileInfo Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw base::ErrnoError("stat " + path, errno);
  return InfoOf(st);
}

bool IsNotFound(const std::exception& e) noexcept { return base::IsErrno(e, ENOENT); }

bool IsNotFound(const std::exception_ptr& e) noexcept { return base::IsErrno(e, ENOENT); }

void File::Close() noexcept { fd_.Reset(); }

FileInfo File::Stat() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) throw base::ErrnoError("stat " + name_, errno);
  return InfoOf(st);
}

size_t File::ReadAt(char* buf, size_t n, int64_t offset) const {
  for (;;) {
    ssize_t got = ::pread(fd_.get(), buf, n, offset);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) throw base::ErrnoError("read " + name_, errno);
  }
}

size_t File::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_.get(), buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) throw base::ErrnoError("read " + name_, errno);
  }
}

Root::Root(const std::string& path) : path_(path) {
  do {
    fd_.Reset(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  } while (!fd_.valid() && errno == EINTR);
  if (!fd_.valid()) throw base::ErrnoError("open " + path, errno);
}

FileInfo Root::Lstat(std::string_view name) const {
  base::Fd fd(OpenBeneath(fd_.get(), name, O_PATH, 0));
  if (!fd.valid()) Fail("lstat", name, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) Fail("lstat", name, errno);
  return InfoOf(st);
}

File Root::Open(std::string_view name) const {
  base::Fd fd(OpenBeneath(fd_.get(), name, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0));
  if (!fd.valid()) {
    int err = errno;
    // O_NOFOLLOW answers ELOOP for a final link; too many links on the way answer it as well.
    if (err == ELOOP) {
      bool link = false;
      try {
        link = Lstat(name).Link();
      } catch (const base::Error&) {
      }
      if (link) NotRegular(name);
    }
    Fail("open", name, err);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) Fail("stat", name, errno);
  if (!S_ISREG(st.st_mode)) NotRegular(name);
  // Non-blocking was only for the open; reads of a regular file do not care, but leave it plain.
  int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return File(std::move(fd), std::string(name), InfoOf(st));
}

}  // namespace quav::platform
