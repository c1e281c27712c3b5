#include "plydoc/source.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/error.h"
#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/sha256.h"
#include "base/time.h"
#include "plydoc/error.h"
#include "plydoc/parse.h"

namespace plydoc {

using quav::base::Quote;

namespace {

[[noreturn]] void TooLarge(const std::string& path) {
  throw errorf(E_PARSE, "{}: larger than {} bytes (the bound of one configuration document)", path,
               kMaxDocumentBytes);
}

}  // namespace

std::string readDocumentFile(const std::string& path) {
  countRead();
  try {
    return quav::base::ReadRegularFile(path, kMaxDocumentBytes);
  } catch (const quav::base::Error& e) {
    if (!quav::base::Is(e, quav::base::ErrFileTooLarge)) throw;
    TooLarge(path);
  }
}

// As base::ReadRegularFile reads, with its words, but the file's fstat is its stamp, and
// O_NONBLOCK stays on: it was for the open (a named pipe must not hold the load up), and a
// regular file reads the same with it.
std::string readDocumentFile(const std::string& path, Stamped& seen) {
  countRead();
  const quav::base::Time taken = quav::base::Now();
  quav::base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
    const int err = errno;
    seen = stampNow(path);
    throw quav::base::ErrnoError("read " + path, err);
  }
  seen = Stamped{path, stampOf(st), taken};
  if (!S_ISREG(st.st_mode)) {
    throw quav::base::Error(quav::base::ErrNotRegular,
                            "read " + path + ": " + quav::base::ErrNotRegular.text);
  }
  std::string out;
  out.reserve(std::min(static_cast<size_t>(st.st_size), kMaxDocumentBytes));
  // One byte past the bound tells a file that is larger, whatever its size said.
  if (int err = quav::base::ReadAll(fd.get(), out, kMaxDocumentBytes + 1); err != 0) {
    throw quav::base::ErrnoError("read " + path, err);
  }
  if (out.size() > kMaxDocumentBytes) TooLarge(path);
  return out;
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
  if (stamps == nullptr) return readDocumentFile(path);
  for (const Stamped& s : *stamps) {
    if (s.path == path) return readDocumentFile(path);
  }
  Stamped seen;
  try {
    std::string text = readDocumentFile(path, seen);
    stamps->push_back(std::move(seen));
    return text;
  } catch (...) {
    stamps->push_back(std::move(seen));
    throw;
  }
}

bool osSource::isFile(const std::string& path) { return stamp(path); }

namespace {

// The kernel's directory entry as getdents64 fills it.
struct kernelDirent {
  uint64_t ino;
  int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[];
};

// Room for the entries one getdents64 answers: a configuration folder's fit in one.
constexpr size_t kListingPiece = 8 * 1024;

}  // namespace

folderListing listFolder(const std::string& dir) {
  countRead();
  folderListing out;
  // Read straight from the descriptor: opendir would add an fstat and a 32 KiB buffer on the
  // heap to every listing, and the folder's stamp is taken apart.
  quav::base::Fd fd;
  do {
    fd.Reset(::open(dir.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_DIRECTORY));
  } while (!fd.valid() && errno == EINTR);
  if (!fd.valid()) throw quav::base::ErrnoError("open " + dir, errno);
  alignas(kernelDirent) char buf[kListingPiece];
  for (;;) {
    long got;
    do {
      got = ::syscall(SYS_getdents64, fd.get(), buf, sizeof buf);
    } while (got < 0 && errno == EINTR);
    if (got < 0) throw quav::base::ErrnoError("readdir " + dir, errno);
    if (got == 0) break;
    for (long at = 0; at < got;) {
      const auto* e = reinterpret_cast<const kernelDirent*>(buf + at);
      at += e->reclen;
      const std::string_view name = e->name;
      for (size_t i = 0; i < kEntrypointNames.size(); ++i) {
        if (name == kEntrypointNames[i]) {
          out.entrypoints[i] = true;
          out.regular[i] = e->type == DT_REG;
        }
      }
      if (name.size() < 4 || !name.ends_with(".env")) continue;
      // The entry itself, not what a link leads to, decides whether it is a folder: the listing
      // says so, unless its file system leaves the kind unknown.
      bool is_dir = e->type == DT_DIR;
      if (e->type == DT_UNKNOWN) {
        struct stat st;
        is_dir = ::lstat(pathInFolder(dir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      if (!is_dir) out.envNames.emplace_back(name);
    }
  }
  std::sort(out.envNames.begin(), out.envNames.end());
  return out;
}

namespace {

// The last listings of settled folders, by path and the stamp each was made after; a few, as a
// process reads one configuration folder or two.
constexpr size_t kKeptListings = 4;

struct keptListing {
  std::string path;
  Stamp stamp;
  folderListing listing;
};

std::mutex g_listings_mu;
std::vector<keptListing>& keptListings() {
  static std::vector<keptListing>* kept = new std::vector<keptListing>();
  return *kept;
}

}  // namespace

folderListing listStampedFolder(const Stamped& folder) {
  // A stamp proves nothing while the folder's times are within the margin of it: a change in
  // the same tick could leave it as it was.
  const bool trusted = folder.stamp.exists && settled(folder.stamp, folder.taken);
  if (trusted) {
    std::lock_guard<std::mutex> lock(g_listings_mu);
    for (const keptListing& k : keptListings()) {
      if (k.path == folder.path && k.stamp == folder.stamp) return k.listing;
    }
  }
  folderListing listing = listFolder(folder.path);
  if (trusted) {
    std::lock_guard<std::mutex> lock(g_listings_mu);
    std::vector<keptListing>& kept = keptListings();
    auto same = std::find_if(kept.begin(), kept.end(),
                             [&](const keptListing& k) { return k.path == folder.path; });
    if (same != kept.end()) {
      kept.erase(same);
    } else if (kept.size() >= kKeptListings) {
      kept.erase(kept.begin());
    }
    kept.push_back({folder.path, folder.stamp, listing});
  }
  return listing;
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

const Value& docRecord::parsed() const {
  static const Value kNone;
  if (authored == nullptr) return kNone;
  std::call_once(authored->once, [&] { authored->tree = parseByFormat(format, path, data); });
  return authored->tree;
}

void recorder::record(docRecord rec) {
  if (docs.contains(rec.path)) return;
  order.push_back(rec.path);
  std::string path = rec.path;
  docs.emplace(std::move(path), std::move(rec));
}

void recorder::graft(const std::string& path, Graft g) {
  auto it = docs.find(path);
  if (it == docs.end()) it = docs.emplace(path, docRecord{path, "", "", nullptr, {}}).first;
  it->second.grafts.push_back(std::move(g));
}

namespace {

// Whether the path is made only of names: no empty, "." or ".." element, no leading or trailing
// slash. Appended to a folder, such a path cleans to the folder's clean form and itself.
bool namesOnly(std::string_view rest) {
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view name = rest.substr(start, end - start);
    if (name.empty() || name == "." || name == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::string pathInFolder(std::string_view dir, std::string_view name) {
  const bool plain_name =
      !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
  const bool clean_dir = dir == "/" || (dir.starts_with('/') && namesOnly(dir.substr(1)));
  if (!plain_name || !clean_dir) return quav::base::JoinPath(dir, name);
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir);
  if (dir != "/") out.push_back('/');
  out.append(name);
  return out;
}

std::string documentKey(std::string_view dir, std::string_view path) {
  // A document of the folder is nearly always the folder's path, a slash and names: the rest is
  // what the relative path would be, without cleaning both paths to find it.
  std::string key;
  if (!dir.empty() && dir.back() != '/' && path.size() > dir.size() + 1 && path.starts_with(dir) &&
      path[dir.size()] == '/' && namesOnly(path.substr(dir.size() + 1))) {
    key = path.substr(dir.size() + 1);
  } else {
    key = quav::base::RelPath(dir, path).value_or(std::string(path));
  }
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
    recorder_->record(docRecord{
        path, std::move(bytes), std::string(*format), std::make_shared<authoredTree>(), {}});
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
