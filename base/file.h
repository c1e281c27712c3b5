// File helpers used by more than one package: whole-file reads and the owner-only atomic replace.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace quav::base {

// The whole content of a file. Throws ErrnoError "read <path>: <strerror>".
std::string ReadFile(const std::string& path);

// Writes `data` to `path` so that a reader sees the old content or the new, never a mixture:
// a temporary file beside it, created exclusively with the given mode (owner-only by default),
// flushed, renamed over the path, then the folder flushed. The temporary file is removed on
// every failure. Missing parent folders are not created.
void WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);

// Creates the folder and its missing parents with the mode (owner-only by default); an existing
// folder is fine.
void MakeDirs(const std::string& path, mode_t mode = 0700);

// The names of a folder's entries in byte order, without "." and "..". Throws ErrnoError
// "open <path>: ..." or "readdir <path>: ...".
std::vector<std::string> ListDir(const std::string& path);

// Flushes a folder to stable storage (after a rename in it); failures are ignored.
void SyncDir(const std::string& path) noexcept;

}  // namespace quav::base
