/*
 * Resolves names to files and folders for both trees. The memory tree looks names up in a sorted
 * map and infers folders from the keys. The folder tree sends each name through PathOf first, and
 * an empty path from there makes Read throw and Stat answer kNone before the disk is touched.
 */
#include "app/internal/gzipped/tree.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file.h"
#include "base/path.h"
#include "base/quote.h"

namespace quav::gzipped {

namespace {

bool IsRoot(std::string_view name) { return name.empty() || name == "."; }

}  // namespace

std::string MemoryTree::Read(const std::string& name) const {
  auto it = files_.find(name);
  if (it == files_.end()) {
    throw base::Error(fmt::format("gzipped: no file {} in the tree", base::Quote(name)));
  }
  return it->second;
}

Tree::Kind MemoryTree::Stat(const std::string& name) const {
  if (IsRoot(name)) return Kind::kFolder;
  if (files_.contains(name)) return Kind::kFile;
  // A folder is the common beginning of the names below it.
  const std::string prefix = name + "/";
  // Keys are sorted, so the first one not below the prefix decides: for "assets/" that may be
  // "assets/b/c.js".
  auto it = files_.lower_bound(prefix);
  if (it != files_.end() && std::string_view(it->first).starts_with(prefix)) return Kind::kFolder;
  return Kind::kNone;
}

std::string FolderTree::PathOf(const std::string& name) const {
  if (IsRoot(name)) return root_;
  // Cleaning "assets//a.css" changes it, so it is refused rather than repaired. Leading ".." parts
  // survive cleaning and need their own test.
  if (name.find('\0') != std::string::npos || base::IsAbsPath(name) ||
      base::CleanPath(name) != name || name == ".." || name.starts_with("../")) {
    return {};
  }
  return base::JoinPath(root_, name);
}

std::string FolderTree::Read(const std::string& name) const {
  std::string path = PathOf(name);
  if (path.empty()) {
    throw base::Error(fmt::format("gzipped: {} names no file of the tree", base::Quote(name)));
  }
  return base::ReadRegularFile(path, file_limit_);
}

Tree::Kind FolderTree::Stat(const std::string& name) const {
  std::string path = PathOf(name);
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return Kind::kNone;
  if (S_ISDIR(st.st_mode)) return Kind::kFolder;
  return S_ISREG(st.st_mode) ? Kind::kFile : Kind::kNone;
}

}  // namespace quav::gzipped
