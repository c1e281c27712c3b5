// Release trees: what one release package unpacks to (a folder or a single file) as a sorted
// list of entries, and the tree id that names that content exactly (every path, kind,
// permission, size, content checksum and link target). The manifest records each package's tree
// and id; an install accepts a tree it put together only when the tree read back from disk has
// the manifest's id; patches are made between trees and carry their entries.
//
// Trees are read without following links (lstat and readlink); paths use "/" between folders.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/record_json.h"

namespace quav::release {

// Permission bits in JSON: a whole number from 0 to 2^32 - 1.
struct ModeForm {
  static constexpr std::string_view kWant = "a whole number within 32 bits, not below 0";
  static bool Empty(uint32_t v) { return v == 0; }
  static void Write(base::record_json::Out& out, uint32_t v) { out.w.Uint(v); }
  static void Read(base::record_json::In& in, uint32_t& v, std::string_view path);
};
inline constexpr base::record_json::Via<ModeForm> kMode{};

// One item of a tree. The JSON keys are those of the manifest and of patch documents.
struct TreeEntry {
  std::string Path{};    // relative to the root, "/" between folders; "" for a one-file tree
  std::string Type{};    // "dir", "file" or "link"
  uint32_t Mode = 0;     // permission bits of a folder or file; 0 for a link
  int64_t Size = 0;      // length of a file
  std::string SHA256{};  // 64 lowercase hex digits of a file's SHA-256
  std::string Link{};    // a link's target as stored, backslashes turned into "/"

  static constexpr auto kJsonMembers = std::tuple{
      base::record_json::Member{"path", &TreeEntry::Path},
      base::record_json::Member{"type", &TreeEntry::Type},
      base::record_json::Member{"mode", &TreeEntry::Mode, kMode, base::record_json::kOmitEmpty},
      base::record_json::Member{"size", &TreeEntry::Size, base::record_json::kOmitEmpty},
      base::record_json::Member{"sha256", &TreeEntry::SHA256, base::record_json::kOmitEmpty},
      base::record_json::Member{"link", &TreeEntry::Link, base::record_json::kOmitEmpty},
  };

  bool operator==(const TreeEntry&) const = default;
};

// The processors this process may run on (its affinity), at least 1.
int Processors();

// The 64 lowercase hex digits of the SHA-256 of a file's whole content, read once.
std::string FileSum(const std::string& path);

// The tree of the folder or single file at path, sorted by path in byte order; a folder's root
// gives no entry. Files are read once each, several at a time. A link at the top fails with "<path>
// is neither a folder nor a file", a pipe, socket or device inside with "<path> is neither a
// folder, a file nor a link"; the first failure of the file system is thrown unchanged.
std::vector<TreeEntry> TreeOf(const std::string& path);

// The same, taking the checksum of each file whose path (relative, "/"-separated) is in `known`
// from there instead of reading it: for a tree whose every content was checked as it was made.
std::vector<TreeEntry> TreeOf(const std::string& path,
                              const std::map<std::string, std::string>& known);

// The tree id: the SHA-256, in hex, of one line "%s %o %d %s %q %q\n" (type, mode in octal,
// size, checksum, quoted path, quoted link) per entry in path order.
std::string TreeID(const std::vector<TreeEntry>& entries);

// The entries with the modes that a Windows package's tree reads back with on Windows (files
// 0666 or 0444, folders 0777 or 0555, by the owner-write bit), for an id beginning "windows-";
// other ids get the entries unchanged.
std::vector<TreeEntry> HeldOn(std::string_view package_id, const std::vector<TreeEntry>& entries);

// The package id of the release package file of that version ("windows-amd64-desktop-app",
// "linux-amd64-desktop"), or "" when the name is not such a package of exactly that version.
std::string PackageID(std::string_view file_name, std::string_view version);

}  // namespace quav::release
