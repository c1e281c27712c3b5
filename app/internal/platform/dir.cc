/*
 * Works below an open folder through its descriptor, so a later rename or swap of the folder's
 * path does not redirect the work. Opens and status calls take names of several elements and leave
 * the confinement to the kernel's resolver, while calls that make, rename or remove an entry take
 * one plain element and act on it directly. Listing keeps a kernel buffer and a position between
 * calls, and recursive removal is built on it: open the subfolder, list it in batches, empty it,
 * then remove it.
 */
#include "app/internal/platform/dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "app/internal/platform/beneath_detail.h"
#include "base/error.h"
#include "base/path.h"

namespace quav::platform {

namespace {

// Added to the flags OpenBeneath sets by itself, which alone would still follow a link on the way
// that stays inside the folder.
constexpr uint64_t kNoLinks = RESOLVE_NO_SYMLINKS;

// A name of exactly one element, for the calls that act on an entry of this folder itself.
void OneName(std::string_view op, std::string_view name) {
  // The plain *at calls have no resolve flags, so a slash or ".." would let them leave the folder
  // or cross a link. "a/b" therefore fails with EINVAL before any system call.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    throw base::ErrnoError(fmt::format("{} {}", op, name), EINVAL);
  }
}

Dir::Type TypeOf(unsigned char d_type) {
  switch (d_type) {
    case DT_REG:
      return Dir::Type::File;
    case DT_DIR:
      return Dir::Type::Folder;
    case DT_LNK:
      return Dir::Type::Link;
    case DT_UNKNOWN:
      return Dir::Type::Unknown;
    default:
      return Dir::Type::Other;
  }
}

Dir::Type TypeOfMode(uint32_t mode) {
  if (S_ISREG(mode)) return Dir::Type::File;
  if (S_ISDIR(mode)) return Dir::Type::Folder;
  if (S_ISLNK(mode)) return Dir::Type::Link;
  return Dir::Type::Other;
}

// The kernel's directory entry as getdents64 fills it; glibc declares no such type.
struct Dirent64 {
  uint64_t d_ino;
  int64_t d_off;
  // The length of the whole record, padding included, so the next entry is found by this and not
  // by the name's length.
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

}  // namespace

Dir Dir::Open(const std::string& path) { return openPath(path, O_NOFOLLOW); }

Dir Dir::OpenFollowing(const std::string& path) { return openPath(path, 0); }

Dir Dir::openPath(const std::string& path, int flags) {
  base::Fd fd;
  do {
    fd.Reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags));
  } while (!fd.valid() && errno == EINTR);
  if (!fd.valid()) throw base::ErrnoError("open " + path, errno);
  return Dir(std::move(fd), path);
}

Dir Dir::OpenDir(std::string_view name) const {
  base::Fd fd(OpenBeneath(fd_.get(), name, O_RDONLY | O_DIRECTORY, kNoLinks));
  if (!fd.valid()) Fail("open", name, errno);
  return Dir(std::move(fd), base::JoinPath(path_, name));
}

FileInfo Dir::Lstat(std::string_view name) const {
  struct stat st {};
  // The folder itself is answered from the descriptor already held, with no lookup.
  if (name == "." || name.empty()) {
    if (::fstat(fd_.get(), &st) != 0) Fail("lstat", name, errno);
    return InfoOf(st);
  }
  // O_PATH with O_NOFOLLOW hands back the final link itself; links on the way are refused.
  base::Fd fd(OpenBeneath(fd_.get(), name, O_PATH, kNoLinks));
  if (!fd.valid()) Fail("lstat", name, errno);
  if (::fstat(fd.get(), &st) != 0) Fail("lstat", name, errno);
  return InfoOf(st);
}

File Dir::OpenFile(std::string_view name) const {
  // Without O_NONBLOCK, opening a pipe that has no writer would hang here, before fstat could tell
  // that it is no regular file. O_NOCTTY keeps a terminal from becoming the process's controlling
  // one.
  base::Fd fd(OpenBeneath(fd_.get(), name, O_RDONLY | O_NONBLOCK | O_NOCTTY, kNoLinks));
  if (!fd.valid()) {
    const int err = errno;
    if (err == ELOOP) NotRegular(name);  // a link, at the end or on the way
    Fail("open", name, err);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) Fail("stat", name, errno);
  if (!S_ISREG(st.st_mode)) NotRegular(name);
  // Non-blocking mode was needed only for the open; the caller gets an ordinary descriptor.
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return File(std::move(fd), std::string(name), InfoOf(st));
}

base::Fd Dir::OpenFileFd(std::string_view name, FileInfo* info) const {
  File f = OpenFile(name);
  *info = f.info_;
  return std::move(f.fd_);
}

void Dir::MakeDir(std::string_view name, mode_t mode, bool exist_ok) const {
  OneName("mkdir", name);
  const std::string n(name);
  if (::mkdirat(fd_.get(), n.c_str(), mode) == 0) return;
  // The entry may be a file or a link here; a following OpenDir would refuse either.
  if (errno == EEXIST && exist_ok) return;
  Fail("mkdir", name, errno);
}

base::Fd Dir::Create(std::string_view name, mode_t mode) const {
  OneName("create", name);
  const std::string n(name);
  base::Fd fd;
  do {
    fd.Reset(
        ::openat(fd_.get(), n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  } while (!fd.valid() && errno == EINTR);
  if (!fd.valid()) Fail("create", name, errno);
  return fd;
}

void Dir::Rename(std::string_view from, std::string_view to) const {
  OneName("rename", from);
  OneName("rename", to);
  const std::string a(from), b(to);
  if (::renameat(fd_.get(), a.c_str(), fd_.get(), b.c_str()) != 0) Fail("rename", from, errno);
}

void Dir::Remove(std::string_view name) const {
  OneName("remove", name);
  const std::string n(name);
  // With flags 0 unlinkat refuses a folder, so only removeAll, with AT_REMOVEDIR, takes folders
  // away.
  if (::unlinkat(fd_.get(), n.c_str(), 0) != 0 && errno != ENOENT) Fail("remove", name, errno);
}

void Dir::RemoveAll(std::string_view name, size_t max_depth) const {
  removeAll(name, 0, max_depth);
}

void Dir::removeAll(std::string_view name, size_t depth, size_t max_depth) const {
  OneName("remove", name);
  const std::string n(name);
  struct stat st {};
  if (::fstatat(fd_.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return;
    Fail("remove", name, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    Remove(name);
    return;
  }
  // Checked only for folders, so files at any level reached are still removed. With max_depth 0
  // the named folder (depth 0) is emptied of its files, but a folder inside it (depth 1) throws.
  if (depth > max_depth) {
    throw base::Error(ErrTooDeep, fmt::format("remove {}: {}", name, ErrTooDeep.text));
  }
  {
    // If the folder was swapped for a link since the fstatat, OpenDir fails instead of following
    // it. Each level of the recursion holds its own descriptors and listing buffer until this
    // block ends.
    Dir sub = OpenDir(name);
    for (std::vector<Entry> batch; !(batch = sub.Next(128)).empty();) {
      for (const Entry& e : batch) sub.removeAll(e.name, depth + 1, max_depth);
    }
  }
  if (::unlinkat(fd_.get(), n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    Fail("remove", name, errno);
  }
}

std::vector<Dir::Entry> Dir::Next(size_t n) {
  std::vector<Entry> out;
  if (n == 0) return out;
  if (!list_.valid()) {
    // Opening "." anew gives a separate file position; a duplicate of fd_ would share its offset.
    list_ = base::Fd(OpenBeneath(fd_.get(), ".", O_RDONLY | O_DIRECTORY, kNoLinks));
    if (!list_.valid()) Fail("read", path_, errno);
    buf_.resize(32 * 1024);
  }
  // Entries left in the buffer wait for the next call. With 5 entries and n = 2 the answers hold
  // 2, 2, 1 and then 0.
  while (out.size() < n) {
    if (at_ >= end_) {
      long got;
      do {
        got = ::syscall(SYS_getdents64, list_.get(), buf_.data(), buf_.size());
      } while (got < 0 && errno == EINTR);
      if (got < 0) Fail("read", path_, errno);
      if (got == 0) break;
      at_ = 0;
      end_ = static_cast<size_t>(got);
    }
    const auto* d = reinterpret_cast<const Dirent64*>(buf_.data() + at_);
    // Moved on before the skip below, or "." would be read again forever.
    at_ += d->d_reclen;
    const std::string_view name(d->d_name);
    if (name == "." || name == "..") continue;
    Entry e{std::string(name), TypeOf(d->d_type)};
    if (e.type == Type::Unknown) {
      struct stat st {};
      // If this fails, for instance because the entry has just gone, it is still listed, with type
      // Unknown.
      if (::fstatat(list_.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        e.type = TypeOfMode(st.st_mode);
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace quav::platform
