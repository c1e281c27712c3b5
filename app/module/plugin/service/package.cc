// Plugin packages: an install source made a folder holding plugin.json (a folder as it is, a
// .tar.gz unpacked into a temporary folder), and the replace of an installed plugin's tree that
// keeps its state folder.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/module/plugin/service/service.h"
#include "base/error.h"
#include "base/file.h"
#include "base/path.h"

namespace quav::plugin::service {

namespace {

constexpr char kFile[] = "plugin.json";

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using Archive = std::unique_ptr<struct archive, ArchiveFree>;

std::string ArchiveText(struct archive* a) {
  const char* s = archive_error_string(a);
  return s != nullptr ? s : "unreadable";
}

void RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A new folder "quav-plugin-*" (0700) in the system's temporary folder.
std::string TempDir() {
  const char* env = std::getenv("TMPDIR");
  std::string t =
      base::JoinPath(env != nullptr && *env != '\0' ? env : "/tmp", "quav-plugin-XXXXXX");
  if (::mkdtemp(t.data()) == nullptr) throw base::ErrnoError("mkdtemp " + t, errno);
  return t;
}

// The name as the archive gives it, made local; empty to skip the entry. Throws for a name that
// leaves the package.
std::string EntryName(const std::string& raw) {
  std::string name = raw;
  if (name.size() > 1 && name.starts_with("./")) name = name.substr(2);
  while (name.size() > 1 && name.ends_with('/')) name.pop_back();
  if (name.empty() || name == "." || name == "./") return "";
  const std::string clean = base::CleanPath(name);
  if (raw.find('\\') != std::string::npos || name.front() == '/' || clean == ".." ||
      clean.starts_with("../")) {
    throw base::Error(fmt::format("{} is outside the package", raw));
  }
  return clean == "." ? "" : clean;
}

}  // namespace

void Untar(std::string_view bytes, const std::string& dir) {
  if (bytes.size() < 2 || static_cast<unsigned char>(bytes[0]) != 0x1f ||
      static_cast<unsigned char>(bytes[1]) != 0x8b) {
    throw base::Error("not a .tar.gz: gzip: invalid header");
  }
  Archive a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    throw base::Error(fmt::format("not a .tar.gz: {}", ArchiveText(a.get())));
  }
  int64_t budget = kPackageMax;
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) return;
    if (rc < ARCHIVE_WARN) throw base::Error(ArchiveText(a.get()));
    const char* p = archive_entry_pathname(entry);
    const std::string raw = p != nullptr ? p : "";
    const std::string name = EntryName(raw);
    const mode_t type = archive_entry_filetype(entry);
    const bool hard = archive_entry_hardlink(entry) != nullptr;
    if (name.empty()) continue;
    const std::string target = base::JoinPath(dir, name);
    if (type == AE_IFREG && !hard) {
      const int64_t size = archive_entry_size(entry);
      if (size > budget) throw base::Error("the package is larger than a plugin");
      budget -= size;
      base::MakeDirs(base::DirPath(target), 0755);
      const mode_t mode = (archive_entry_perm(entry) & 0111) != 0 ? 0755 : 0644;
      const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      if (fd < 0) throw base::ErrnoError("create " + target, errno);
      int64_t left = size;
      std::string failure;
      char buf[1 << 16];
      while (left > 0 && failure.empty()) {
        const la_ssize_t got = archive_read_data(a.get(), buf, sizeof buf);
        if (got < 0) {
          failure = ArchiveText(a.get());
        } else if (got == 0) {
          failure = fmt::format("{}: the archive ends inside the file", raw);
        } else {
          const int64_t n = std::min<int64_t>(got, left);
          if (base::WriteAll(fd, std::string_view(buf, static_cast<size_t>(n))) != 0) {
            failure = fmt::format("write {}: {}", target, std::strerror(errno));
          }
          left -= n;
        }
      }
      const int closed = ::close(fd);
      if (!failure.empty()) throw base::Error(failure);
      if (closed != 0) throw base::ErrnoError("close " + target, errno);
    } else if (type == AE_IFDIR && !hard) {
      base::MakeDirs(target, 0755);
    } else {
      throw base::Error(fmt::format("{} is neither a folder nor a file", raw));
    }
  }
}

Unpacked Unpack(std::string_view bytes) {
  const std::string tmp = TempDir();
  try {
    Untar(bytes, tmp);
  } catch (...) {
    RemoveAll(tmp);
    throw;
  }
  auto cleanup = [tmp] { RemoveAll(tmp); };
  if (Exists(base::JoinPath(tmp, kFile))) return {tmp, cleanup};
  std::vector<std::string> top = base::ListDir(tmp);
  if (top.size() == 1) {
    const std::string only = base::JoinPath(tmp, top[0]);
    if (base::IsDir(only) && Exists(base::JoinPath(only, kFile))) return {only, cleanup};
  }
  RemoveAll(tmp);
  throw base::Error(fmt::format("the package holds no {}", kFile));
}

Unpacked FolderOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw base::ErrnoError("stat " + path, errno);
  if (S_ISDIR(st.st_mode)) return {path, [] {}};
  // A package is smaller than what it holds; one over twice the limit is none of ours.
  if (st.st_size > 2 * kPackageMax) throw base::Error("the package is larger than a plugin");
  return Unpack(base::ReadFile(path, static_cast<size_t>(2 * kPackageMax)));
}

void ReplaceTree(const std::string& from, const std::string& to) {
  const std::string next = to + ".next";
  const std::string old = to + ".old";
  const std::string dest_state = base::JoinPath(to, "state");
  const std::string next_state = base::JoinPath(next, "state");
  // An earlier replace cut short: the old tree goes back in place with its state, wherever the
  // cut left the state, before the leftovers go.
  if (!Exists(to) && Exists(old)) base::Rename(old, to);
  if (Exists(to) && !Exists(dest_state) && Exists(next_state)) base::Rename(next_state, dest_state);
  RemoveAll(next);
  RemoveAll(old);

  try {
    CopyTree(from, next);
  } catch (...) {
    RemoveAll(next);
    throw;
  }
  if (!Exists(to)) {
    base::Rename(next, to);
    return;
  }
  RemoveAll(next_state);
  if (Exists(dest_state)) {
    try {
      base::Rename(dest_state, next_state);
    } catch (...) {
      RemoveAll(next);
      throw;
    }
  }
  auto state_back = [&] {
    if (Exists(next_state)) {
      try {
        base::Rename(next_state, dest_state);
      } catch (const std::exception&) {
      }
    }
  };
  try {
    base::Rename(to, old);
  } catch (...) {
    state_back();
    RemoveAll(next);
    throw;
  }
  try {
    base::Rename(next, to);
  } catch (...) {
    try {
      base::Rename(old, to);
    } catch (const std::exception&) {
    }
    state_back();
    RemoveAll(next);
    throw;
  }
  RemoveAll(old);
}

}  // namespace quav::plugin::service
