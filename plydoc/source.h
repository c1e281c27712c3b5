// The pieces every load of a configuration folder shares: the file sources it reads through, the
// recorder that notes what it read, document keys, revisions and the loader itself.
#pragma once

#include <array>
#include <cstddef>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plydoc/env.h"
#include "plydoc/stamp.h"
#include "plydoc/value.h"

namespace quav::base::json {
class Writer;
}

namespace plydoc {

// One include directive: the document that holds it and the pointer of its string there.
struct Reference {
  std::string Document;
  std::string Pointer;
};

// One place where a document's root value stands in the effective tree.
struct Graft {
  std::string Effective;
  std::vector<Reference> Chain;
};

void ToJSON(quav::base::json::Writer& w, const Value& v);
void ToJSON(quav::base::json::Writer& w, const Reference& r);
void ToJSON(quav::base::json::Writer& w, const Graft& g);

inline constexpr std::array<std::string_view, 4> kEntrypointNames = {
    "entrypoint.json", "entrypoint.yaml", "entrypoint.yml", "entrypoint.toml"};

// The most one document (entrypoint, include or env file) may hold. No configuration comes near
// it; it keeps a file that never ends (a link to /dev/zero, say) from filling the memory.
inline constexpr size_t kMaxDocumentBytes = size_t{8} << 20;

// The bytes of one document on disk: a regular file (links followed) of at most
// kMaxDocumentBytes, opened without blocking, so that a named pipe in its place fails the read
// instead of hanging it. Throws E_PARSE "<path>: larger than <bound> bytes ...", or the failure
// to read as base/file.h words it ("read <path>: not a regular file", ...).
std::string readDocumentFile(const std::string& path);
// The same, with the path's stamp taken in `seen`: of the file opened, when it opened, else as
// stampNow takes it.
std::string readDocumentFile(const std::string& path, Stamped& seen);

// Counts one document read or folder listed (readsSoFar).
void countRead();

// The interface through which a load reads the folder.
class fileSource {
 public:
  virtual ~fileSource() = default;
  // The whole content; throws the failure to read.
  virtual std::string readFile(const std::string& path) = 0;
  // Whether the path names something, links followed. A folder counts too: one where a document
  // belongs is refused when it is read (readDocumentFile), not passed over as no document.
  virtual bool isFile(const std::string& path) = 0;
  // The names (not paths) of the folder's env files; throws the failure to list.
  virtual std::vector<std::string> envFileNames(const std::string& dir) = 0;
};

// One reading of a folder's names.
struct folderListing {
  std::vector<std::string> envNames;  // the env files' names, sorted
  // Which of kEntrypointNames the folder holds an entry of (of any kind).
  std::array<bool, 4> entrypoints{};
  // Which of those the listing says is a regular file, needing no look before it is read.
  std::array<bool, 4> regular{};
};

// Lists the folder; throws the failure to list.
folderListing listFolder(const std::string& dir);
// Lists the folder whose stamp `folder` was taken just before. When that stamp is settled and
// the same as the one an earlier listing of the path was made after, the folder holds the names
// that listing found (as a Watch takes an unchanged folder to), and those are answered without
// reading it again.
folderListing listStampedFolder(const Stamped& folder);

// The file system itself. With `stamps`, every path it reads or looks at is stamped there (just
// before a look, by the opened file for a read), the first look at a path kept.
class osSource : public fileSource {
 public:
  std::string readFile(const std::string& path) override;
  bool isFile(const std::string& path) override;
  std::vector<std::string> envFileNames(const std::string& dir) override;

  std::vector<Stamped>* stamps = nullptr;

 private:
  // Stamps the path (when stamping) and answers whether it names something.
  bool stamp(const std::string& path);
};

// Bytes held in memory laid over the file system: what a snapshot read, plus the text of an
// edited document.
class overlaySource : public fileSource {
 public:
  std::map<std::string, std::string, std::less<>> files;
  std::vector<std::string> envNames;
  osSource fallback;

  std::string readFile(const std::string& path) override;
  bool isFile(const std::string& path) override;
  std::vector<std::string> envFileNames(const std::string& dir) override;
};

// A document's tree as authored, made from its bytes when first asked for.
struct authoredTree {
  std::once_flag once;
  Value tree;
};

// What a load read of one file. Chain references name documents by absolute path.
struct docRecord {
  std::string path;
  std::string data;
  std::string format;
  // Set for a document, none for an env file. The load changes its own tree in place (includes,
  // interpolation), and most snapshots never look at the authored one, so it is not kept as a
  // copy but parsed again from the same bytes the first time it is asked for.
  std::shared_ptr<authoredTree> authored;
  std::vector<Graft> grafts;

  // The tree as authored, before includes and interpolation; null for an env file. Safe from
  // any thread.
  const Value& parsed() const;
};

// What one load read, in the order the files were first read.
class recorder {
 public:
  std::map<std::string, docRecord, std::less<>> docs;
  std::vector<std::string> order;

  // The first reading of a path is the one kept.
  void record(docRecord rec);
  void graft(const std::string& path, Graft g);
};

// The path of a name right in a folder, as base::JoinPath joins them; a clean absolute folder
// and a plain name are only put together, as they need no cleaning.
std::string pathInFolder(std::string_view dir, std::string_view name);

// The path relative to the folder with forward slashes; the path itself when there is no
// relative path.
std::string documentKey(std::string_view dir, std::string_view path);

// "sha256:" and the 64 lowercase hexadecimal digits of the bytes' digest.
std::string revisionOf(std::string_view bytes);

struct walk;

// The variables of a folder's env files and the file that defines each.
struct envFiles {
  envMap files;
  envMap origin;
};

// The state of one load.
class loader {
 public:
  loader(fileSource& source, envSource env, recorder* rec)
      : source_(source), env_(std::move(env)), recorder_(rec) {}
  // The process variables looked up in the captured ones in place (which must outlive the
  // loader).
  loader(fileSource& source, const capturedEnv& env, recorder* rec)
      : source_(source), env_(env.lookup()), captured_(&env), recorder_(rec) {}

  // The effective tree of the folder (an object).
  Value loadTree(const std::string& dir);
  // The absolute path of the folder's single entrypoint document.
  std::string findEntrypoint(const std::string& dir);
  envFiles loadEnvFiles(const std::string& dir);
  // A document's tree, read through the source and recorded. A read failure is thrown as it is.
  Value parseDocument(const std::string& path);
  // Resolves every directive in the value and below it, in place; while loadTree walks the
  // tree, it interpolates every other string in the same walk.
  void resolveIncludes(Value& value, const walk& w);
  Value resolveIncludeString(std::string text, const walk& w);

  // The variable table that loadTree made (REQUIRES: loadTree got that far).
  vars& table() { return *vars_; }

 private:
  fileSource& source_;
  envSource env_;
  const capturedEnv* captured_ = nullptr;
  recorder* recorder_;
  std::optional<vars> vars_;
  // While loadTree walks: the table the strings are interpolated with, and the first failure to
  // interpolate one. That failure is thrown once every directive is resolved, so that a refused
  // include is reported before it, as when the includes were all resolved first.
  vars* interpolating_ = nullptr;
  std::exception_ptr uninterpolated_;

  // Interpolates the string value in place, unless a string failed before.
  void interpolateHere(Value& value);
};

// Rethrows a plydoc::Error found in the failure's chain, or the failure wrapped as E_PARSE
// "load failed".
[[noreturn]] void asError(std::exception_ptr failure);

}  // namespace plydoc
