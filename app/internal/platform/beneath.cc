/*
 * Looks up, opens and makes files by names that must stay below a root folder, leaving it to the
 * kernel's openat2 to refuse a name that leads out. A Root holds a descriptor of the folder: Open
 * and Lstat resolve a name in one call, while Create, Symlink, Chmod and MoveIn first open the
 * parent through Parent and then act on the last element in it. Root's failures go through Fail or
 * NotRegular. The free Lstat and Stat take ordinary paths and have no such limit.
 */
#include "app/internal/platform/beneath.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "app/internal/platform/beneath_detail.h"

namespace quav::platform {

FileInfo InfoOf(const struct stat& st) {
  FileInfo info;
  info.dev = st.st_dev;
  info.ino = st.st_ino;
  info.mode = st.st_mode;
  info.size = st.st_size;
  // Widened to 64 bits before multiplying: 2 s and 5 ns give 2000000005.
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

// Returns -1 with errno set, so callers must read errno before another call changes it. The extra
// resolve flags can only narrow what is allowed.
int OpenBeneath(int root, std::string_view name, uint64_t flags, uint64_t resolve) {
  std::string path(name);
  struct open_how how {};
  // With O_PATH, O_NOFOLLOW opens a final link itself, which Root::Lstat relies on; without O_PATH
  // such a link fails with ELOOP.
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

// Leaves the file position alone, unlike Read. It may return fewer than n bytes, and 0 at the end
// of the file.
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

// O_PATH makes the descriptor a mere starting point for lookups. It stays with this folder even if
// the path is later renamed.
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
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer.
  base::Fd fd(OpenBeneath(fd_.get(), name, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0));
  if (!fd.valid()) {
    // Saved first, because the Lstat below can overwrite errno.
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
  // Asks the descriptor and not the name, so what is checked is what will be read.
  if (::fstat(fd.get(), &st) != 0) Fail("stat", name, errno);
  if (!S_ISREG(st.st_mode)) NotRegular(name);
  // Non-blocking was only for the open; reads of a regular file do not care, but leave it plain.
  int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return File(std::move(fd), std::string(name), InfoOf(st));
}

namespace {

// Added where something is made or changed: no link is followed on the way, even one that stays
// below the root. Open and Lstat do allow those.
constexpr uint64_t kNoLinks = RESOLVE_NO_SYMLINKS;

}  // namespace

// Splits "a/b/c" into the folder "a/b" and last "c"; a bare "c" is looked up in ".". "a/" leaves
// last empty and fails with EINVAL.
base::Fd Root::Parent(std::string_view op, std::string_view name, std::string* last) const {
  size_t slash = name.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? "." : name.substr(0, slash);
  *last = std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
  // The last element is made in the folder found; "." or ".." there would be the folder itself
  // or its parent.
  if (last->empty() || *last == "." || *last == "..") Fail(op, name, EINVAL);
  // For "/c" the folder is "/", which RESOLVE_BENEATH refuses as an escape.
  if (dir.empty()) dir = "/";
  base::Fd fd(OpenBeneath(fd_.get(), dir, O_PATH | O_DIRECTORY, kNoLinks));
  if (!fd.valid()) Fail(op, name, errno);
  return fd;
}

void Root::MakeDirs(std::string_view name, mode_t mode) const {
  // Element by element from the root: each folder made is opened before the next is made in it,
  // so a link put in its place meanwhile is never followed.
  base::Fd at(OpenBeneath(fd_.get(), ".", O_PATH | O_DIRECTORY, kNoLinks));
  if (!at.valid()) Fail("mkdir", name, errno);
  size_t start = 0;
  // Empty elements are skipped, so "a//b/" makes a and a/b. Folders made before a failure stay.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string elem(name.substr(start, end - start));
    start = end + 1;
    if (elem.empty() || elem == ".") continue;
    // Refused even where it would stay inside, as in "a/../b".
    if (elem == "..") Fail("mkdir", name, EXDEV);
    // EEXIST is accepted because the open below needs a folder and fails on anything else.
    if (::mkdirat(at.get(), elem.c_str(), mode) != 0 && errno != EEXIST) {
      Fail("mkdir", name, errno);
    }
    base::Fd next(OpenBeneath(at.get(), elem, O_PATH | O_DIRECTORY, kNoLinks));
    if (!next.valid()) Fail("mkdir", name, errno);
    at = std::move(next);
  }
}

base::Fd Root::Create(std::string_view name, mode_t mode) const {
  std::string last;
  base::Fd dir = Parent("create", name, &last);
  struct open_how how {};
  // O_EXCL makes an existing name fail, a link included, so nothing is overwritten.
  how.flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;
  how.mode = mode;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | kNoLinks;
  for (;;) {
    long fd = ::syscall(SYS_openat2, dir.get(), last.c_str(), &how, sizeof how);
    if (fd >= 0) return base::Fd(static_cast<int>(fd));
    if (errno != EINTR) Fail("create", name, errno);
  }
}

void Root::Symlink(std::string_view target, std::string_view name) const {
  std::string last;
  base::Fd dir = Parent("symlink", name, &last);
  // The target is stored as given and need not exist.
  const std::string t(target);
  if (::symlinkat(t.c_str(), dir.get(), last.c_str()) != 0) Fail("symlink", name, errno);
}

void Root::Chmod(std::string_view name, mode_t mode) const {
  std::string last;
  base::Fd dir = Parent("chmod", name, &last);
  if (::fchmodat(dir.get(), last.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) {
    Fail("chmod", name, errno);
  }
}

void Root::MoveIn(const std::string& from, std::string_view name) const {
  std::string last;
  base::Fd dir = Parent("rename", name, &last);
  // Only the destination is confined; from is an ordinary path. RENAME_NOREPLACE fails with EEXIST
  // instead of replacing what is there.
  if (::renameat2(AT_FDCWD, from.c_str(), dir.get(), last.c_str(), RENAME_NOREPLACE) != 0) {
    Fail("rename", name, errno);
  }
}

}  // namespace quav::platform
