// Read-only file trees: the files a server hands out by name, built into the program
// (MemoryTree) or kept in a folder (FolderTree). Names are slash-separated, relative and clean
// ("assets/app.js"); "" and "." name the root.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace quav::gzipped {

class Tree {
 public:
  enum class Kind { kNone, kFile, kFolder };

  virtual ~Tree() = default;
  // The whole file; throws base::Error when it is missing, a folder or unreadable.
  virtual std::string Read(const std::string& name) const = 0;
  // What the name is in the tree.
  virtual Kind Stat(const std::string& name) const = 0;
};

// Files held in memory, by name; the folders are those the names imply.
class MemoryTree : public Tree {
 public:
  explicit MemoryTree(std::map<std::string, std::string, std::less<>> files)
      : files_(std::move(files)) {}
  std::string Read(const std::string& name) const override;
  Kind Stat(const std::string& name) const override;

 private:
  const std::map<std::string, std::string, std::less<>> files_;
};

// The regular files under a folder. A name that is not clean and relative, or that leads
// outside the folder, names nothing; a file larger than the limit does not read.
class FolderTree : public Tree {
 public:
  explicit FolderTree(std::string root, size_t file_limit = kFileLimit)
      : root_(std::move(root)), file_limit_(file_limit) {}
  std::string Read(const std::string& name) const override;
  Kind Stat(const std::string& name) const override;

  // The largest file read by default.
  static constexpr size_t kFileLimit = 64 << 20;

 private:
  // The path of the name under the root; empty for a name that is none.
  std::string PathOf(const std::string& name) const;

  const std::string root_;
  const size_t file_limit_;
};

}  // namespace quav::gzipped
