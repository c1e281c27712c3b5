#include "plydoc/snapshot.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "base/path.h"
#include "base/quote.h"
#include "plydoc/error.h"
#include "plydoc/include.h"
#include "plydoc/json_text.h"

extern char** environ;

namespace plydoc {

using quav::base::Quote;

namespace {

// How the entrypoint refusal names a top-level value that is not an object.
std::string_view TopLevelKind(const Value& v) {
  switch (v.kind()) {
    case Kind::kNull:
      return "null (an empty document counts as null)";
    case Kind::kBool:
      return "a boolean";
    case Kind::kArray:
      return "an array";
    case Kind::kString:
      return "a string";
    case Kind::kInt:
    case Kind::kFloat:
      return "a number";
    case Kind::kObject:
      break;
  }
  return "an object";
}

// The file system, with the folder's names listed once: open lists them for the snapshot, and
// the load would list them again and stat every entrypoint name. A name the listing does not
// hold is no file; one it lists as a regular file is one (its read stamps it); any other is
// looked at as any other path.
class listedSource : public osSource {
 public:
  listedSource(std::string dir, const folderListing& listing)
      : dir_(std::move(dir)), listing_(listing) {}
  bool isFile(const std::string& path) override {
    std::string_view name = nameIn(path);
    for (size_t i = 0; i < kEntrypointNames.size(); ++i) {
      if (name != kEntrypointNames[i]) continue;
      if (!listing_.entrypoints[i]) return false;
      if (listing_.regular[i]) return true;
    }
    return osSource::isFile(path);
  }
  std::vector<std::string> envFileNames(const std::string& dir) override {
    if (dir == dir_) return listing_.envNames;
    return osSource::envFileNames(dir);
  }

 private:
  // The name of a path right in the folder (the folder is clean, as is a path joined to it);
  // empty for any other path.
  std::string_view nameIn(std::string_view path) const {
    if (!path.starts_with(dir_)) return {};
    path.remove_prefix(dir_.size());
    if (dir_ != "/") {
      if (!path.starts_with('/')) return {};
      path.remove_prefix(1);
    }
    return path.find('/') == std::string_view::npos ? path : std::string_view();
  }

  std::string dir_;
  const folderListing& listing_;
};

std::optional<std::string> ProcessLookup(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

Value loader::loadTree(const std::string& dir) {
  std::string entry = findEntrypoint(dir);
  envFiles env = loadEnvFiles(dir);
  vars_.emplace(vars{std::move(env.files), std::move(env.origin), env_, {}, captured_});
  Value parsed;
  try {
    parsed = parseDocument(entry);
  } catch (const Error&) {
    throw;
  } catch (...) {
    throw wrapf(E_PARSE, std::current_exception(), "cannot read entrypoint {}", Quote(entry));
  }
  if (!parsed.is_object()) {
    throw errorf(E_PARSE, "entrypoint {} must hold an object at the top level, not {}",
                 Quote(entry), TopLevelKind(parsed));
  }
  if (recorder_ != nullptr) recorder_->graft(entry, Graft{"", {}});
  const std::vector<std::string> files{entry};
  const std::vector<Reference> chain;
  const std::string entry_dir = quav::base::DirPath(entry);
  walk start{entry, entry_dir, &files, &chain, nullptr, {}, nullptr, 0};
  interpolating_ = &*vars_;
  uninterpolated_ = nullptr;
  resolveIncludes(parsed, start);
  interpolating_ = nullptr;
  if (uninterpolated_) std::rethrow_exception(std::exchange(uninterpolated_, nullptr));
  return parsed;
}

std::string loader::findEntrypoint(const std::string& dir) {
  std::vector<std::string> found;
  for (auto name : kEntrypointNames) {
    std::string path = pathInFolder(dir, name);
    if (source_.isFile(path)) found.push_back(std::move(path));
  }
  if (found.size() == 1) return found[0];
  if (found.empty()) {
    throw errorf(E_NO_ENTRYPOINT,
                 "no entrypoint file in {} (expected one of entrypoint.json, .yaml, .yml, .toml)",
                 Quote(dir));
  }
  std::sort(found.begin(), found.end());
  throw errorf(E_MULTIPLE_ENTRYPOINTS, "{} entrypoint files in {}: [{}]", found.size(), Quote(dir),
               fmt::join(found, " "));
}

envMap captureEnvironment() {
  envMap env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry = *e;
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.insert_or_assign(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

Snapshot Open(std::string_view dir, const Stamped* folder) {
  // The rules of captureEnvironment, into one block.
  capturedEnv env;
  size_t bytes = 0, entries = 0;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    bytes += std::char_traits<char>::length(*e);
    ++entries;
  }
  env.reserve(bytes, entries);
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry = *e;
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.add(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return openCaptured(dir, std::move(env), ProcessLookup, folder);
}

Snapshot open(std::string_view dir, envMap captured, envSource live) {
  return openCaptured(dir, capturedEnv(captured), std::move(live));
}

Snapshot openCaptured(std::string_view dir, capturedEnv captured, envSource live,
                      const Stamped* folder) {
  auto abs = quav::base::AbsPath(dir);
  if (!abs) {
    int err = errno;
    throw wrapf(E_NO_ENTRYPOINT, std::make_exception_ptr(quav::base::ErrnoError("getwd", err)),
                "cannot resolve {}", Quote(dir));
  }
  osSource os;
  // The folder is stamped before it is listed, and every file before it is read, so that a
  // change made while the load runs shows in a stamp.
  std::vector<Stamped> stamps;
  stamps.push_back(folder != nullptr && folder->path == *abs ? *folder : stampNow(*abs));
  os.stamps = &stamps;
  folderListing listing;
  bool listed = false;
  try {
    listing = listStampedFolder(stamps.front());
    listed = true;
  } catch (const std::exception&) {
    // The load below reports a folder that cannot be listed.
  }

  recorder rec;
  listedSource once(*abs, listing);
  once.stamps = &stamps;
  // The load looks the captured variables up in place; they move into the snapshot after it.
  loader load(listed ? static_cast<fileSource&>(once) : os, captured, &rec);
  Value tree;
  try {
    tree = load.loadTree(*abs);
  } catch (...) {
    asError(std::current_exception());
  }

  Snapshot s;
  s.Dir = *abs;
  s.Tree = std::move(tree);
  for (const auto& path : rec.order) {
    docRecord& r = rec.docs.at(path);
    Document d;
    d.Key = documentKey(s.Dir, path);
    d.Path = path;
    d.Format = r.format;
    d.Revision = revisionOf(r.data);
    d.Writable = r.format == "json";
    d.Grafts = sortedGrafts(std::move(r.grafts));  // the record keeps none: the document has them
    for (auto& g : d.Grafts) {
      for (auto& ref : g.Chain) ref.Document = documentKey(s.Dir, ref.Document);
    }
    std::string key = d.Key;
    s.keys_.insert_or_assign(path, key);
    s.Documents.insert_or_assign(std::move(key), std::move(d));
  }
  s.byPath_ = std::move(rec.docs);
  s.envFiles_ = std::move(load.table().files);
  s.envOrigin_ = std::move(load.table().origin);
  for (auto name : kEntrypointNames) {
    auto it = s.byPath_.find(pathInFolder(s.Dir, name));
    if (it != s.byPath_.end() && it->second.authored != nullptr) {
      s.entrypoint_ = it->second.path;
      break;
    }
  }
  s.Stamps = std::move(stamps);
  s.entrypoints_ = listing.entrypoints;
  s.envNames_ = std::move(listing.envNames);
  s.captured_ = std::move(captured);
  s.live_ = std::move(live);
  return s;
}

std::vector<Graft> sortedGrafts(std::vector<Graft> grafts) {
  std::stable_sort(grafts.begin(), grafts.end(),
                   [](const Graft& a, const Graft& b) { return a.Effective < b.Effective; });
  return grafts;
}

std::string Snapshot::entrypointPath() const {
  if (!entrypoint_.empty()) return entrypoint_;
  throw errorf(E_NO_ENTRYPOINT, "snapshot of {} has no entrypoint", Quote(Dir));
}

const std::string& Snapshot::keyOf(const std::string& path) const {
  auto it = keys_.find(path);
  if (it != keys_.end()) return it->second;
  // Every recorded path has a key; this is never reached for a snapshot made by open.
  static const std::string none;
  return none;
}

const std::string* Snapshot::recorded(const std::string& path) const {
  auto it = byPath_.find(path);
  // A path grafted but never read has no format.
  if (it == byPath_.end() || it->second.format.empty()) return nullptr;
  return &it->second.data;
}

bool Snapshot::sameListing(const folderListing& now) const {
  return now.entrypoints == entrypoints_ && now.envNames == envNames_;
}

std::unique_ptr<overlaySource> Snapshot::source(
    const std::map<std::string, std::string>& overrides) const {
  auto src = std::make_unique<overlaySource>();
  for (const auto& [path, rec] : byPath_) src->files.emplace(path, rec.data);
  for (const auto& [path, bytes] : overrides) src->files.insert_or_assign(path, bytes);
  src->envNames = envNames_;
  return src;
}

void ToJSON(quav::base::json::Writer& w, const Document& d) {
  w.BeginObject();
  w.Key("key");
  w.String(d.Key);
  w.Key("path");
  w.String(d.Path);
  w.Key("format");
  w.String(d.Format);
  w.Key("revision");
  w.String(d.Revision);
  w.Key("writable");
  w.Bool(d.Writable);
  w.Key("grafts");
  w.BeginArray();
  for (const auto& g : d.Grafts) ToJSON(w, g);
  w.EndArray();
  w.EndObject();
}

void ToJSON(quav::base::json::Writer& w, const Snapshot& s) {
  w.BeginObject();
  w.Key("dir");
  w.String(s.Dir);
  w.Key("tree");
  ToJSON(w, s.Tree);
  w.Key("documents");
  w.BeginObject();
  for (const auto& [key, d] : s.Documents) {
    w.Key(key);
    ToJSON(w, d);
  }
  w.EndObject();
  w.EndObject();
}

std::string ToJSON(const Document& d) { return JSONText(d); }

std::string ToJSON(const Snapshot& s) { return JSONText(s); }

}  // namespace plydoc
