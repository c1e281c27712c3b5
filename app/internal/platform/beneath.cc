#include "app/internal/platform/beneath.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace quav::platform {

namespace {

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

// openat2 below the root; -1 with errno set on failure. glibc has no wrapper for it.
int OpenBeneath(int root, std::string_view name, uint64_t flags) {
  std::string path(name);
  struct open_how how {};
  how.flags = flags | O_CLOEXEC | O_NOFOLLOW;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN: a rename raced with the resolution of ".."; the kernel asks for a retry.
    if (errno == EINTR || (errno == EAGAIN && attempt < 8)) continue;
    return -1;
  }
}

}  // namespace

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

bool IsNotFound(const std::exception& e) noexcept {
  return base::FindInChain(e, [](const std::exception& x) {
           auto* err = dynamic_cast<const base::ErrnoError*>(&x);
           return err != nullptr && err->err() == ENOENT;
         }) != nullptr;
}

bool IsNotFound(const std::exception_ptr& e) noexcept {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return IsNotFound(x);
  } catch (...) {
  }
  return false;
}

File::~File() { Close(); }

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)), info_(other.info_) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
    info_ = other.info_;
  }
  return *this;
}

void File::Close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

FileInfo File::Stat() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) throw base::ErrnoError("stat " + name_, errno);
  return InfoOf(st);
}

size_t File::ReadAt(char* buf, size_t n, int64_t offset) const {
  for (;;) {
    ssize_t got = ::pread(fd_, buf, n, offset);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) throw base::ErrnoError("read " + name_, errno);
  }
}

size_t File::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) throw base::ErrnoError("read " + name_, errno);
  }
}

Root::Root(const std::string& path) : path_(path) {
  do {
    fd_ = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) throw base::ErrnoError("open " + path, errno);
}

Root::~Root() {
  if (fd_ >= 0) ::close(fd_);
}

Root::Root(Root&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

Root& Root::operator=(Root&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

FileInfo Root::Lstat(std::string_view name) const {
  int fd = OpenBeneath(fd_, name, O_PATH);
  if (fd < 0) Fail("lstat", name, errno);
  struct stat st {};
  int rc = ::fstat(fd, &st);
  int err = errno;
  ::close(fd);
  if (rc != 0) Fail("lstat", name, err);
  return InfoOf(st);
}

File Root::Open(std::string_view name) const {
  int fd = OpenBeneath(fd_, name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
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
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    Fail("stat", name, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    NotRegular(name);
  }
  // Non-blocking was only for the open; reads of a regular file do not care, but leave it plain.
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return File(fd, std::string(name), InfoOf(st));
}

}  // namespace quav::platform
