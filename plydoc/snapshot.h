// An opened configuration folder: its effective tree and an exact record of every file that was
// read to build it, with their stamps. A snapshot never reads a recorded file again; only a
// commit looks at the disk (and a Watch, to tell that the folder still holds what it read).
#pragma once

#include <array>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "plydoc/env.h"
#include "plydoc/source.h"
#include "plydoc/stamp.h"
#include "plydoc/value.h"

namespace quav::base::json {
class Writer;
}

namespace plydoc {

struct Edit;
struct Origin;
struct Plan;

// One file of a snapshot: the entrypoint, an included document or an env file.
struct Document {
  std::string Key;
  std::string Path;
  std::string Format;
  std::string Revision;
  bool Writable = false;
  std::vector<Graft> Grafts;  // sorted by Effective
};

class Snapshot {
 public:
  std::string Dir;  // absolute
  Value Tree;       // the effective tree, an object
  std::map<std::string, Document, std::less<>> Documents;
  // The folder (first) and every path the load looked at or read, each stamped just before.
  std::vector<Stamped> Stamps;

  // Which document and which place in it author the value at the effective pointer.
  Origin Inspect(std::string_view pointer) const;

  // Applies the edits to one JSON document in memory and loads the folder again with the new
  // text; nothing is written. The snapshot is not changed.
  ::plydoc::Plan Plan(const std::vector<Edit>& edits) const;

  // The path of the snapshot's entrypoint document.
  std::string entrypointPath() const;

  // Every recorded file with its recorded bytes, the overrides laid on top.
  std::unique_ptr<overlaySource> source(const std::map<std::string, std::string>& overrides) const;

  // The variables that the references of one string use, as they were at Open.
  std::vector<Variable> variablesOf(std::string_view text) const;

  // The bytes the load read of a path (a document or an env file); null for a path it did not
  // read.
  const std::string* recorded(const std::string& path) const;
  // Whether a listing of the folder shows the names the load found there.
  bool sameListing(const folderListing& now) const;

 private:
  friend Snapshot openCaptured(std::string_view dir, capturedEnv captured, envSource live,
                               const Stamped* folder);

  // The document key of a recorded path.
  const std::string& keyOf(const std::string& path) const;

  std::map<std::string, docRecord, std::less<>> byPath_;
  std::vector<std::string> envNames_;  // sorted
  std::array<bool, 4> entrypoints_{};  // the folder's listing, as folderListing::entrypoints
  capturedEnv captured_;
  envSource live_;  // what Commit consults for process variables
  // Worked out once at open, since Inspect asks for them at every call: the key of every
  // recorded path, the entrypoint's path (empty when there is none) and the variables of the
  // env files as the load read them.
  std::map<std::string, std::string, std::less<>> keys_;
  std::string entrypoint_;
  envMap envFiles_;
  envMap envOrigin_;
};

// Opens the folder (which may be relative) with the process's environment. `folder`, when it is
// given and of the folder's absolute path, is the folder's stamp that the caller took before the
// call: the opening takes it as its own rather than stamping the folder again.
Snapshot Open(std::string_view dir, const Stamped* folder = nullptr);

// The work of Open with the environment passed in: `captured` serves the load and Inspect,
// `live` the commits of plans made from the snapshot.
Snapshot open(std::string_view dir, envMap captured, envSource live);
Snapshot openCaptured(std::string_view dir, capturedEnv captured, envSource live,
                      const Stamped* folder = nullptr);

// The process's environment entries "NAME=value"; entries without a name are skipped, a later
// entry of a name replaces an earlier one.
envMap captureEnvironment();

// The grafts sorted by Effective in byte order (stable).
std::vector<Graft> sortedGrafts(std::vector<Graft> grafts);

void ToJSON(quav::base::json::Writer& w, const Document& d);
void ToJSON(quav::base::json::Writer& w, const Snapshot& s);
std::string ToJSON(const Document& d);
std::string ToJSON(const Snapshot& s);

}  // namespace plydoc
