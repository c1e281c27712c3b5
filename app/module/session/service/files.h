// The files of a session's folder: which folders belong to a session, whether a path names a
// regular file inside them, why it does not, and the confined open of the file found. Nothing
// here writes into the folders.
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/module/session/service/files_part.h"
#include "base/time.h"

namespace quav::session::service {

// The longest path a session file may be named by, in bytes.
inline constexpr size_t kFilePathMax = 4096;

// Whether the text can name a file: not empty once trimmed of white space, at most
// kFilePathMax bytes, valid UTF-8, no character below 32 and no 127.
bool FilePath(std::string_view text);

// The repository's top folder written in the workdir's form: the workdir's own ancestor when,
// with links resolved, it is that top; else the top as given.
std::string SameForm(const std::string& top, const std::string& workdir);

// Bytes as a preview text.
struct Utf8Cut {
  std::string text;
  bool cut = false;  // more than the limit came
  bool is_text = false;
};
// The first `limit` bytes as text: not text when they hold a zero byte or are not UTF-8 (a
// character cut by the limit is dropped); a cut text ends after its last line feed when it has
// one.
Utf8Cut Utf8Text(std::string_view bytes, size_t limit);

// A session's folders: its work place, its workdir and the top of the repository that holds the
// workdir, each once, in that order. Empty when the session has no working folder.
struct SessionFolder {
  std::vector<std::string> written;  // cleaned, as written
  std::vector<std::string> real;  // cleaned, links resolved (the cleaned form when they cannot be)

  // A file found: the cleaned joined path it answers to, the path with every link resolved, and
  // the folder of `real` that holds the resolved path.
  struct Found {
    std::string path;
    std::string resolved;
    std::string folder;
  };
  // The first base (the path itself when absolute, else each folder of `written`) under which
  // the path names a regular file whose resolved path lies inside a folder of `real`.
  std::optional<Found> find(const std::string& path) const;

  // Why `find` found nothing, the highest over the bases: 0 outside every folder, 1 a step
  // missing or not examinable, 2 a link leading outside (or nowhere), 3 it is there but no file.
  int why(const std::string& path) const;

  // The first folder (of `written`, then of `real`) holding the cleaned path, with the elements
  // of the path below it.
  struct Under {
    std::string folder;
    std::vector<std::string> elems;
  };
  std::optional<Under> under(const std::string& cleaned) const;

  // The folder of `real` that holds the resolved path; empty when none does.
  std::string holder(const std::string& resolved) const;
  bool holds(const std::string& resolved) const { return !holder(resolved).empty(); }
};

// Opens the regular file `name` (a relative path without links or "..") beneath `folder`, no
// symbolic link followed anywhere below the folder, answered under `path`; its media type is
// detected from its first bytes and its read position is its start. A file that is gone, is no
// regular file, or has a link where a folder was fails base::ErrNotRegular or ENOENT; other
// failures are the system's.
SessionFileBytes OpenFileBytes(const std::string& folder, const std::string& name,
                               const std::string& path);

// A word of the open command with every {path} and {line} replaced in one pass, left to right.
std::string OpenWord(std::string_view word, std::string_view path, std::string_view line);

// Whether the failure of OpenFileBytes says the file is no longer there as a regular file.
bool FileGone(const std::exception& e) noexcept;

}  // namespace quav::session::service
