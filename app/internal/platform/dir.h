// Folders held open by their descriptors, inside which every name is opened relative to the
// folder with openat2(2) under RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS: nothing reached through a
// Dir lies outside it, and no symbolic link is followed anywhere on the way, not even one swapped
// in between a check and an open. Its listings give each entry with the type the folder itself
// reports, so a walk never looks a name up again to learn what it is.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/internal/platform/beneath.h"
#include "base/error.h"
#include "base/file.h"

namespace quav::platform {

// A removal met folders nested deeper than its bound.
inline constexpr base::Sentinel ErrTooDeep{"folders nest too deep"};

class Dir {
 public:
  Dir() = default;

  // Opens a folder by its path; the final element must not be a symbolic link (a link on the way
  // to it is followed as the system does). Throws base::ErrnoError "open <path>: <reason>"
  // (ELOOP or ENOTDIR for a final link or a file).
  static Dir Open(const std::string& path);
  // Opens a folder by its path as Open does, but a final symbolic link is followed as well, for a
  // folder a person names, which may be a link to one. Throws as Open does.
  static Dir OpenFollowing(const std::string& path);

  bool is_open() const noexcept { return fd_.valid(); }
  // The path it was opened by, joined with the names of OpenDir.
  const std::string& path() const noexcept { return path_; }
  int fd() const noexcept { return fd_.get(); }

  // A folder below by its relative name (one or more elements, no ".." out and no link on the
  // way). Throws ErrEscapes for a name that leads outside, base::ErrnoError "open <name>: ..."
  // otherwise (ELOOP or ENOTDIR for a link, ENOTDIR for something that is no folder, ENOENT
  // when missing).
  Dir OpenDir(std::string_view name) const;

  // The information of a name without following a final link; "." is the folder itself. Throws
  // base::ErrnoError "lstat <name>: <reason>" (ENOENT when missing).
  FileInfo Lstat(std::string_view name) const;

  // Opens a regular file below for reading, no link followed on the way or at the end, never
  // blocking on a pipe. Throws ErrNotRegular ("<name> is not a regular file") for anything else
  // (a link included), ErrEscapes, or base::ErrnoError "open <name>: <reason>".
  File OpenFile(std::string_view name) const;
  // Opens as OpenFile does, for a caller that keeps the descriptor itself: what the system
  // reports of the file is put in *info.
  base::Fd OpenFileFd(std::string_view name, FileInfo* info) const;

  // Makes a folder of one name with the mode (under the process's umask). An existing entry of
  // that name fails with EEXIST unless exist_ok, in which case nothing is checked of it here.
  void MakeDir(std::string_view name, mode_t mode, bool exist_ok) const;

  // Creates a new file of one name, write-only, exclusive, with the mode. Throws
  // base::ErrnoError "create <name>: <reason>" (EEXIST when it is there).
  base::Fd Create(std::string_view name, mode_t mode) const;

  // Renames within this folder, replacing a file of the new name. Throws base::ErrnoError
  // "rename <from>: <reason>".
  void Rename(std::string_view from, std::string_view to) const;

  // Removes a name that is not a folder (a link itself, never its target). Missing is no failure.
  void Remove(std::string_view name) const;

  // Removes a name and, for a folder, everything in it, following no link. Missing is no failure.
  // A folder more than max_depth folders below the name is not entered: the removal stops there
  // with an Error of kind ErrTooDeep ("remove <name>: folders nest too deep"), and what it
  // removed before stays removed.
  void RemoveAll(std::string_view name, size_t max_depth = SIZE_MAX) const;

  // One entry of a listing.
  enum class Type { Unknown, File, Folder, Link, Other };
  struct Entry {
    std::string name;
    Type type = Type::Unknown;
  };

  // Reads the folder's entries in the system's order, at most n at a time ("." and ".." never
  // given); an empty answer is the end. The reads share one position, from a descriptor of its
  // own. An entry whose type the file system does not report is asked of the folder without
  // following a link. Throws base::ErrnoError "read <path>: <reason>".
  std::vector<Entry> Next(size_t n);

 private:
  Dir(base::Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  // Open and OpenFollowing, with the open flags beyond those of every folder.
  static Dir openPath(const std::string& path, int flags);

  // RemoveAll of a name `depth` folders below the one it began at.
  void removeAll(std::string_view name, size_t depth, size_t max_depth) const;

  base::Fd fd_;
  std::string path_;
  base::Fd list_;  // the listing's own descriptor, opened on the first Next
  std::vector<char> buf_;
  size_t at_ = 0, end_ = 0;
};

}  // namespace quav::platform
