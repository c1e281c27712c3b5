#include "plydoc/source.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/error.h"
#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/sha256.h"
#include "plydoc/error.h"
#include "plydoc/parse.h"

namespace plydoc {

using quav::base::Quote;

std::string readDocumentFile(const std::string& path) {
  countRead();
  try {
    return quav::base::ReadRegularFile(path, kMaxDocumentBytes);
  } catch (const quav::base::Error& e) {
    if (!quav::base::Is(e, quav::base::ErrFileTooLarge)) throw;
    throw errorf(E_PARSE, "{}: larger than {} bytes (the bound of one configuration document)",
                 path, kMaxDocumentBytes);
  }
}

bool osSource::stamp(const std::string& path) {
  if (stamps == nullptr) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }
  // A second look at a path (an entrypoint found, then read) answers from the first.
  for (const Stamped& s : *stamps) {
    if (s.path == path) return s.stamp.exists;
  }
  stamps->push_back(stampNow(path));
  return stamps->back().stamp.exists;
}

std::string osSource::readFile(const std::string& path) {
  if (stamps != nullptr) stamp(path);
  return readDocumentFile(path);
}

bool osSource::isFile(const std::string& path) { return stamp(path); }

folderListing listFolder(const std::string& dir) {
  countRead();
  folderListing out;
  for (const std::string& name : quav::base::ListDir(dir)) {
    for (size_t i = 0; i < kEntrypointNames.size(); ++i) {
      if (name == kEntrypointNames[i]) out.entrypoints[i] = true;
    }
    if (name.size() < 4 || name.substr(name.size() - 4) != ".env") continue;
    // The entry itself, not what a link leads to, decides whether it is a folder.
    struct stat st;
    bool is_dir = ::lstat(quav::base::JoinPath(dir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (!is_dir) out.envNames.push_back(name);
  }
  return out;
}

std::vector<std::string> osSource::envFileNames(const std::string& dir) {
  return listFolder(dir).envNames;
}

std::string overlaySource::readFile(const std::string& path) {
  if (auto it = files.find(path); it != files.end()) return it->second;
  return fallback.readFile(path);
}

bool overlaySource::isFile(const std::string& path) {
  return files.contains(path) || fallback.isFile(path);
}

std::vector<std::string> overlaySource::envFileNames(const std::string&) { return envNames; }

void recorder::record(docRecord rec) {
  if (docs.contains(rec.path)) return;
  order.push_back(rec.path);
  std::string path = rec.path;
  docs.emplace(std::move(path), std::move(rec));
}

void recorder::graft(const std::string& path, Graft g) {
  auto it = docs.find(path);
  if (it == docs.end()) it = docs.emplace(path, docRecord{path, "", "", Value(), {}}).first;
  it->second.grafts.push_back(std::move(g));
}

std::string documentKey(std::string_view dir, std::string_view path) {
  std::string key = quav::base::RelPath(dir, path).value_or(std::string(path));
  std::replace(key.begin(), key.end(), '\\', '/');
  return key;
}

std::string revisionOf(std::string_view bytes) { return "sha256:" + quav::base::Sha256Hex(bytes); }

Value loader::parseDocument(const std::string& path) {
  auto format = formatOf(path);
  if (!format || *format == "env") {
    throw errorf(E_INCLUDE, "unsupported file extension: {}", Quote(path));
  }
  std::string bytes = source_.readFile(path);
  checkUTF8(path, bytes);
  Value tree = parseByFormat(*format, path, bytes);
  if (recorder_ != nullptr && !recorder_->docs.contains(path)) {
    recorder_->record(docRecord{path, std::move(bytes), std::string(*format), tree, {}});
  }
  return tree;
}

void asError(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    if (const Error* inner = quav::base::As<Error>(e)) throw Error(*inner);
    throw wrapf(E_PARSE, failure, "load failed");
  } catch (...) {
    throw wrapf(E_PARSE, failure, "load failed");
  }
}

void ToJSON(quav::base::json::Writer& w, const Value& v) {
  switch (v.kind()) {
    case Kind::kNull:
      w.Null();
      break;
    case Kind::kBool:
      w.Bool(v.as_bool());
      break;
    case Kind::kInt:
      w.Int(v.as_int());
      break;
    case Kind::kFloat:
      w.Double(v.as_float());
      break;
    case Kind::kString:
      w.String(v.as_string());
      break;
    case Kind::kArray:
      w.BeginArray();
      for (const auto& item : v.as_array()) ToJSON(w, item);
      w.EndArray();
      break;
    case Kind::kObject:
      w.BeginObject();
      for (const auto& [k, member] : v.as_object()) {
        w.Key(k);
        ToJSON(w, member);
      }
      w.EndObject();
      break;
  }
}

void ToJSON(quav::base::json::Writer& w, const Reference& r) {
  w.BeginObject();
  w.Key("document");
  w.String(r.Document);
  w.Key("pointer");
  w.String(r.Pointer);
  w.EndObject();
}

void ToJSON(quav::base::json::Writer& w, const Graft& g) {
  w.BeginObject();
  w.Key("effective");
  w.String(g.Effective);
  w.Key("chain");
  w.BeginArray();
  for (const auto& r : g.Chain) ToJSON(w, r);
  w.EndArray();
  w.EndObject();
}

}  // namespace plydoc
