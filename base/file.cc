#include "base/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/error.h"
#include "base/path.h"
#include "base/random.h"

namespace quav::base {
namespace {

// Closes the descriptor it holds when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and answers close's errno, or 0.
  int Close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string ReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw ErrnoError("read " + path, errno);
  std::string out;
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) out.reserve(st.st_size);
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ErrnoError("read " + path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

void WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string dir = DirPath(path);
  const std::string tmp = JoinPath(dir, "." + BasePath(path) + "." + RandomHex(8));
  const std::string what = "write " + path;
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd.get() < 0) throw ErrnoError(what, errno);
  auto fail = [&](int err) {
    if (fd.get() >= 0) fd.Close();
    ::unlink(tmp.c_str());
    throw ErrnoError(what, err);
  };
  // The umask has narrowed the mode given to open; the caller asked for exactly this one.
  if (::fchmod(fd.get(), mode) != 0) fail(errno);
  if (int err = WriteAll(fd.get(), data); err != 0) fail(err);
  if (::fsync(fd.get()) != 0) fail(errno);
  if (int err = fd.Close(); err != 0) fail(err);
  if (::rename(tmp.c_str(), path.c_str()) != 0) fail(errno);
  SyncDir(dir);
}

void MakeDirs(const std::string& path, mode_t mode) {
  if (IsDir(path)) return;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) throw ErrnoError("mkdir " + path, ENOTDIR);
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
