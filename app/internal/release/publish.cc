/*
 * Builds a release folder's objects, patches and manifest, and proves a finished folder against
 * its manifest. Both entry points unpack the packages into a workFolder, list each as a
 * releaseTree, and compare file contents by checksum. When making, the objects come before the
 * patches, because a patch is kept only if it is smaller than the object of the same content, so
 * m.Objects must be filled when the patch pass reads it. Checking goes through packages, objects
 * and patches in that order and throws at the first mismatch. The unpacked trees are only usable
 * while their work folder exists.
 */
#include "app/internal/release/publish.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "app/internal/release/package.h"
#include "app/internal/release/patch.h"
#include "app/internal/release/tree.h"
#include "app/internal/release/version.h"
#include "base/error.h"
#include "base/file.h"
#include "base/path.h"
#include "base/random.h"
#include "base/record_json.h"
#include "base/sha256.h"

namespace quav::release {
namespace {

// One unpacked package.
struct releaseTree {
  // Key of the package in unpacked::trees and in the manifest's Packages, and the name of the
  // subfolder it is unpacked into.
  std::string id;
  std::string file;
  std::string top;
  std::string root;  // the top folder, or the single file
  // Paths are relative to root; an empty Path means that root itself is the file, which entryPath
  // handles.
  std::vector<TreeEntry> entries;
};

// The packages of one release folder. The map is ordered by id, so objects and patches are worked
// through in the same package order on every run.
struct unpacked {
  std::string version;
  std::map<std::string, releaseTree> trees;  // by package id
};

// The temporary folder a run works in, removed with everything in it on every way out.
class workFolder {
 public:
  workFolder() {
    // mkdtemp replaces the X's in place, so it needs a writable buffer of our own; path_ is set
    // only once the folder exists.
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "quav-release-manifest-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      throw base::ErrnoError("making a temporary folder", errno);
    }
    path_ = tmpl;
  }
  ~workFolder() {
    // The error_code form does not throw for a failed removal. This destructor also runs while
    // another exception unwinds, where a second one escaping would end the process.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // Two owners of one path would each remove the folder, the first while the other still works in
  // it.
  workFolder(const workFolder&) = delete;
  workFolder& operator=(const workFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Unlike the workFolder destructor, this reports a failed removal: callers reuse the path or count
// on the space being freed. A path that does not exist is no error.
void removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) throw base::Error(fmt::format("remove {}: {}", path, ec.message()));
}

// The path of a tree's entry on disk: the single file itself, or the entry under the top folder.
std::string entryPath(const releaseTree& t, const std::string& path) {
  return path.empty() ? t.root : t.root + "/" + path;
}

// Unpacks every package of a release folder into its own subfolder of into and lists its entries.
// The limit is handed on for each package separately, not shared out over the release.
unpacked unpackRelease(const std::string& folder, const std::string& into, int64_t limit) {
  ReleaseFolder rel = ReleaseIn(folder);
  unpacked out;
  out.version = rel.version;
  for (const std::string& name : rel.names) {
    std::string id = PackageID(name, rel.version);
    // A name that yields no package id for this version is passed over, not treated as an error.
    if (id.empty()) continue;
    releaseTree t;
    t.id = id;
    t.file = name;
    t.top = PackageTop(name).top;
    t.root = UnpackPackage(folder + "/" + name, into + "/" + id, limit);
    t.entries = HeldOn(id, TreeOf(t.root));
    out.trees.emplace(id, std::move(t));
  }
  return out;
}

// Returns nullopt only when manifest.json does not exist; every other read or parse failure
// throws. MakeManifest accepts a release without a manifest, CheckManifest does not.
std::optional<Manifest> readManifestIn(const std::string& folder) {
  std::string path = folder + "/manifest.json";
  std::string bytes;
  try {
    bytes = base::ReadFile(path, static_cast<size_t>(kManifestMax));
  } catch (const base::ErrnoError& e) {
    if (e.err() == ENOENT) return std::nullopt;
    throw;
  }
  try {
    return ReadManifest(bytes);
  } catch (const base::Error& e) {
    // Several release folders are read in one run, so the message names the folder; the parse
    // error is kept as the cause.
    throw base::Error(fmt::format("{}: {}", folder, e.text()), std::current_exception());
  }
}

// Follows symbolic links, and any stat failure counts as absent. For an earlier object that only
// means the content is compressed again instead of reused.
bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int64_t sizeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw base::ErrnoError("stat " + path, errno);
  return st.st_size;
}

// The temporary name lies in the target's own folder, and so on the same filesystem, which a
// rename needs.
void writeAtomic(const std::string& path, std::string_view data, mode_t mode) {
  base::WriteFileAtomic(path, data, base::AtomicWrite{.mode = mode, .temp = path + ".part"});
}

// Puts an earlier release's object into next under the same name and returns its size there. This
// saves compressing a content that has not changed between releases.
int64_t linkObject(const std::string& next, const std::string& source, const std::string& sum) {
  const std::string target = next + "/" + ObjectName(sum);
  if (base::LstatErrno(target) == 0) return sizeOf(target);
  base::MakeDirs(base::DirPath(target), 0755);
  // A hard link costs no space but fails across filesystems, for example; any failure falls back
  // to a full copy. A linked object shares its data and mode with the earlier release, so it must
  // never be edited in place.
  if (::link(source.c_str(), target.c_str()) != 0) {
    writeAtomic(target, base::ReadFile(source), 0644);
  }
  return sizeOf(target);
}

// zstd returns sizes and error codes through the same size_t, so a result has to pass here before
// it is used as a number.
void zcheck(size_t rc) {
  if (ZSTD_isError(rc)) throw base::Error(std::string("zstd: ") + ZSTD_getErrorName(rc));
}

struct CFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// The level of objects: between the coder's default and its best, where compression stays quick
// enough to run once for every new content of a release.
constexpr int kObjectLevel = 7;
// 131,072 bytes for each read of a file; the output buffers take the sizes zstd recommends.
constexpr size_t kBuf = 1 << 17;

// Compresses source into the object named by sum and returns the compressed size. The same chunks
// feed the hash and the encoder, so the checksum covers exactly the bytes that were stored, and
// the final name appears only after it matched.
int64_t writeObject(const std::string& next, const std::string& source, const std::string& sum) {
  const std::string target = next + "/" + ObjectName(sum);
  if (base::LstatErrno(target) == 0) return sizeOf(target);
  const std::string dir = base::DirPath(target);
  base::MakeDirs(dir, 0755);
  base::Fd in;
  do {
    in.Reset(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  } while (!in.valid() && errno == EINTR);
  if (!in.valid()) throw base::ErrnoError("open " + source, errno);
  // Made in the target's folder so that the rename at the end stays on one filesystem and replaces
  // the name in one step.
  std::string tmp = dir + "/.object-XXXXXX";
  base::Fd out(::mkstemp(tmp.data()));
  if (!out.valid()) throw base::ErrnoError("create " + tmp, errno);
  bool placed = false;
  // Removes the temporary file on every exit before the rename, exceptions included. It holds
  // references, so it sees the later change of placed.
  struct cleanup {
    const std::string& path;
    const bool& placed;
    ~cleanup() {
      if (!placed) ::unlink(path.c_str());
    }
  } guard{tmp, placed};

  std::unique_ptr<ZSTD_CCtx, CFree> c(ZSTD_createCCtx());
  if (!c) throw base::Error("zstd: no memory for an encoder");
  zcheck(ZSTD_CCtx_setParameter(c.get(), ZSTD_c_compressionLevel, kObjectLevel));
  // Adds zstd's own checksum to the frame, so a decoder notices damage without knowing the
  // SHA-256.
  zcheck(ZSTD_CCtx_setParameter(c.get(), ZSTD_c_checksumFlag, 1));
  base::Sha256Hasher hash;
  std::unique_ptr<char[]> ibuf(new char[kBuf]);
  std::unique_ptr<char[]> obuf(new char[ZSTD_CStreamOutSize()]);
  // With ZSTD_e_continue it loops until the input is used up, though the encoder may keep output
  // back; with ZSTD_e_end it loops until zstd returns 0, when the frame is complete and written
  // out. Testing only input.pos at the end would cut off the frame's tail.
  auto flush = [&](ZSTD_inBuffer& input, ZSTD_EndDirective mode) {
    for (;;) {
      // A fresh output buffer each round, so output.pos counts only the bytes of this round.
      ZSTD_outBuffer output{obuf.get(), ZSTD_CStreamOutSize(), 0};
      size_t left = ZSTD_compressStream2(c.get(), &output, &input, mode);
      zcheck(left);
      if (int err = base::WriteAll(out.get(), std::string_view(obuf.get(), output.pos)); err != 0) {
        throw base::ErrnoError("write " + tmp, err);
      }
      bool done = mode == ZSTD_e_end ? left == 0 : input.pos == input.size;
      if (done) return;
    }
  };
  for (;;) {
    ssize_t n = ::read(in.get(), ibuf.get(), kBuf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw base::ErrnoError("read " + source, errno);
    if (n == 0) break;
    std::string_view chunk(ibuf.get(), static_cast<size_t>(n));
    hash.Update(chunk);
    ZSTD_inBuffer input{chunk.data(), chunk.size(), 0};
    flush(input, ZSTD_e_continue);
  }
  // Ending with no input also covers an empty file: the read loop never calls flush, yet a valid
  // empty frame is written.
  ZSTD_inBuffer none{nullptr, 0, 0};
  flush(none, ZSTD_e_end);
  const base::Sha256Digest digest = hash.Finish();
  // The sum comes from the tree listed earlier. If the file has changed since, throwing here keeps
  // its new content from being stored under the old name.
  if (base::Hex(std::span<const uint8_t>(digest)) != sum) {
    throw base::Error(fmt::format("{} changed while it was stored", source));
  }
  struct stat st {};
  // The size is taken while the descriptor is still open. mkstemp creates the file with mode 0600,
  // hence the explicit 0644.
  if (::fstat(out.get(), &st) != 0) throw base::ErrnoError("stat " + tmp, errno);
  if (::fchmod(out.get(), 0644) != 0) throw base::ErrnoError("chmod " + tmp, errno);
  // Closed before the rename because close can still report a write error, and the object must not
  // have its final name by then.
  if (int err = out.Close(); err != 0) throw base::ErrnoError("close " + tmp, err);
  base::Rename(tmp, target);
  // From here the temporary name is gone and the guard must leave it alone.
  placed = true;
  return st.st_size;
}

// The checksum of a file, empty when it cannot be read.
std::string sumOrEmpty(const std::string& path) {
  try {
    return FileSum(path);
  } catch (const std::exception&) {
    return "";
  }
}

// Makes a patch, proves it by applying it, and only then writes it. Returns its size, or 0 when it
// saves nothing: against an object of 900 bytes a patch of 900 is dropped and one of 899 is kept.
// The comparison is with the compressed object, since that is the alternative download.
int64_t writeContentPatch(const std::string& next, const std::string& base_file,
                          const std::string& new_file, const std::string& base_sum,
                          int64_t object_size, const std::string& new_sum, const std::string& check,
                          int64_t limit) {
  std::string archive = MakePatch(base_file, new_file, base_sum, new_sum);
  if (static_cast<int64_t>(archive.size()) >= object_size) return 0;
  base::MakeDirs(check, 0700);
  const std::string made = check + "/made";
  // Every call uses the same path for the result, so it is removed after success and failure
  // alike, before the next patch is tried.
  struct cleanup {
    const std::string& path;
    ~cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } guard{made};
  try {
    ApplyPatch(archive, base_file, made, limit);
  } catch (const std::exception& e) {
    throw base::Error(fmt::format("the patch made does not apply: {}", e.what()),
                      std::current_exception());
  }
  // ApplyPatch returning normally is not taken as proof; the file it made is hashed again.
  if (std::string got = sumOrEmpty(made); got != new_sum) {
    throw base::Error(fmt::format("the patch made does not make the file ({})", got));
  }
  base::MakeDirs(next + "/patches", 0755);
  writeAtomic(next + "/" + PatchName(base_sum, new_sum), archive, 0644);
  return static_cast<int64_t>(archive.size());
}

// Decodes a whole object in pieces and compares the SHA-256 of the result with sum. The content is
// never held in memory as a whole, and decoding stops once it passes limit.
void checkObject(const std::string& path, const std::string& sum, int64_t limit) {
  int64_t decoded = 0;
  std::string found;
  try {
    base::Fd in;
    do {
      // O_NONBLOCK keeps the open from waiting for a writer if the name turns out to be a FIFO; it
      // changes nothing for a regular file.
      in.Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    } while (!in.valid() && errno == EINTR);
    if (!in.valid()) throw base::ErrnoError("open " + path, errno);
    std::unique_ptr<ZSTD_DCtx, DFree> d(ZSTD_createDCtx());
    if (!d) throw base::Error("zstd: no memory for a decoder");
    // The decoder's window within the limit: no frame makes it hold more than that.
    int log = 10;
    while (log < 31 && (int64_t{1} << (log + 1)) <= limit) ++log;
    // With a limit of 100 MiB (104,857,600 bytes) the loop stops at 26: 2^26 is 67,108,864, while
    // 2^27 is 134,217,728 and too large. A frame asking for a larger window makes the decoder
    // fail.
    zcheck(ZSTD_DCtx_setParameter(d.get(), ZSTD_d_windowLogMax, log));
    base::Sha256Hasher hash;
    std::unique_ptr<char[]> ibuf(new char[kBuf]);
    std::unique_ptr<char[]> obuf(new char[ZSTD_DStreamOutSize()]);
    // zstd's latest result: 0 when a frame is fully decoded and flushed, otherwise more is
    // expected.
    size_t last = 0;
    bool any = false;
    for (;;) {
      ssize_t n = ::read(in.get(), ibuf.get(), kBuf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw base::ErrnoError("read " + path, errno);
      if (n == 0) break;
      any = true;
      ZSTD_inBuffer input{ibuf.get(), static_cast<size_t>(n), 0};
      while (input.pos < input.size) {
        ZSTD_outBuffer output{obuf.get(), ZSTD_DStreamOutSize(), 0};
        last = ZSTD_decompressStream(d.get(), &output, &input);
        zcheck(last);
        decoded += static_cast<int64_t>(output.pos);
        // Checked before hashing. Both loops are left with found still unset, so the limit test
        // after the try block must come before the comparison of checksums.
        if (decoded > limit) break;
        hash.Update(std::string_view(obuf.get(), output.pos));
      }
      if (decoded > limit) break;
    }
    if (decoded <= limit) {
      // Flush what the decoder still holds of the last frame.
      while (last != 0 && decoded <= limit) {
        ZSTD_inBuffer input{nullptr, 0, 0};
        ZSTD_outBuffer output{obuf.get(), ZSTD_DStreamOutSize(), 0};
        last = ZSTD_decompressStream(d.get(), &output, &input);
        zcheck(last);
        // No input left and no output made means the frame is incomplete; going on would not
        // advance it, and last stays nonzero for the test below.
        if (output.pos == 0) break;
        decoded += static_cast<int64_t>(output.pos);
        hash.Update(std::string_view(obuf.get(), output.pos));
      }
      // A file of zero bytes leaves last at 0 just like a finished frame, so any is needed to tell
      // them apart.
      if (!any || last != 0) throw base::Error("zstd: the stream ends within a frame");
      const base::Sha256Digest digest = hash.Finish();
      found = base::Hex(std::span<const uint8_t>(digest));
    }
  } catch (const std::exception& e) {
    throw base::Error(fmt::format("the object of {}: {}", sum, e.what()), std::current_exception());
  }
  // Thrown outside the try block so that the message does not get the object's prefix twice.
  if (decoded > limit) {
    throw base::Error(
        fmt::format("the object of {} is larger than the limit of {} bytes", sum, limit));
  }
  if (found != sum) throw base::Error(fmt::format("the object of {} holds {}", sum, found));
}

// A change to the indent or the final newline changes the bytes of manifest.json even when its
// data stay the same.
std::string manifestJSON(const Manifest& m) {
  return base::record_json::internal::Indent(base::record_json::Encode(m, {.html_safe = false}),
                                             1) +
         "\n";
}

}  // namespace

// First unpacks next, then picks the usable earlier releases, stores one object per distinct
// content, tries patches against each earlier release, and writes the manifest from what was
// collected.
Manifest MakeManifest(const std::string& next, const std::vector<std::string>& from, int64_t limit,
                      std::ostream& out) {
  if (from.size() > static_cast<size_t>(kMostBases)) {
    throw base::Error(
        fmt::format("release: a release is made against at most {} earlier ones, not {}",
                    kMostBases, from.size()));
  }
  workFolder work;
  unpacked now = unpackRelease(next, work.path() + "/next", limit);

  Manifest m;
  m.Format = 1;
  m.Version = now.version;

  struct baseRelease {
    std::string dir;
    std::string version;
  };
  std::vector<baseRelease> bases;
  // Values are paths inside the earlier release folders. If several hold the same content, the
  // last folder given wins.
  std::unordered_map<std::string, std::string> remembered;  // checksum -> an earlier object
  for (const std::string& dir : from) {
    std::string version = ReleaseIn(dir).version;
    // A folder whose version is not older than this release is reported and skipped: it lends no
    // objects, gets no patches and is not listed in From.
    if (!Newer(m.Version, version)) {
      out << fmt::format("not made against {}: {} is not newer\n", version, m.Version);
      continue;
    }
    // A release without a manifest still serves as a patch base, since its packages are unpacked
    // later; it just offers no objects for reuse.
    if (std::optional<Manifest> earlier = readManifestIn(dir)) {
      for (const auto& [sum, size] : earlier->Objects) {
        std::string path = dir + "/" + ObjectName(sum);
        // An object that its manifest lists but the folder lacks is left out, so that content is
        // compressed anew.
        if (fileExists(path)) remembered[sum] = path;
      }
    }
    bases.push_back({dir, version});
    m.From.push_back(version);
  }
  // The swapped arguments put the oldest version first. Only m.From is sorted; bases keeps the
  // order given.
  std::stable_sort(m.From.begin(), m.From.end(),
                   [](const std::string& a, const std::string& b) { return Newer(b, a); });

  int64_t written = 0;
  int64_t written_bytes = 0;
  for (const auto& [id, t] : now.trees) {
    ManifestPackage p;
    p.File = t.file;
    p.Top = t.top;
    p.Tree = TreeID(t.entries);
    p.Entries = t.entries;
    m.Packages.emplace(id, std::move(p));
    for (const TreeEntry& e : t.entries) {
      // A content that occurs at several paths or in several packages is stored once, at its first
      // occurrence.
      if (e.Type != "file" || m.Objects.contains(e.SHA256)) continue;
      try {
        auto it = remembered.find(e.SHA256);
        int64_t size = 0;
        if (it != remembered.end()) {
          size = linkObject(next, it->second, e.SHA256);
        } else {
          size = writeObject(next, entryPath(t, e.Path), e.SHA256);
          written += 1;
          written_bytes += size;
        }
        // Recorded only once the object is in place; the patch pass relies on an entry for every
        // file content and reads it with at().
        m.Objects[e.SHA256] = size;
      } catch (const std::exception& err) {
        throw base::Error(fmt::format("{}: {}: {}", id, e.Path, err.what()),
                          std::current_exception());
      }
    }
  }

  // Pairs of old and new checksum already attempted, including those whose patch was not kept. If
  // a file was the same in two earlier releases, the second one does not repeat the work.
  std::set<std::pair<std::string, std::string>> tried;
  for (const baseRelease& b : bases) {
    const std::string into = work.path() + "/base-" + b.version;
    unpacked old = unpackRelease(b.dir, into, limit);
    int made = 0;
    for (const auto& [id, t] : now.trees) {
      auto ot = old.trees.find(id);
      if (ot == old.trees.end()) continue;
      // The pointers refer to entries inside old, which lives until the end of this round.
      std::unordered_map<std::string, const TreeEntry*> files;
      for (const TreeEntry& e : ot->second.entries) {
        if (e.Type == "file") files.emplace(e.Path, &e);
      }
      for (const TreeEntry& e : t.entries) {
        if (e.Type != "file") continue;
        auto be = files.find(e.Path);
        // A patch is made only between files at the same path of the same package, so a renamed
        // file gets none, and an unchanged one needs none.
        if (be == files.end() || be->second->SHA256 == e.SHA256) continue;
        if (!tried.emplace(be->second->SHA256, e.SHA256).second) continue;
        int64_t size = 0;
        try {
          size = writeContentPatch(next, entryPath(ot->second, e.Path), entryPath(t, e.Path),
                                   be->second->SHA256, m.Objects.at(e.SHA256), e.SHA256,
                                   work.path() + "/check", limit);
        } catch (const std::exception& err) {
          throw base::Error(fmt::format("{}: {} from {}: {}", id, e.Path, b.version, err.what()),
                            std::current_exception());
        }
        if (size > 0) {
          m.Patches.push_back({be->second->SHA256, e.SHA256, size});
          made += 1;
        }
      }
    }
    // Each earlier release is removed before the next is unpacked, so the work folder holds at
    // most one of them beside the new release.
    removeAll(into);
    out << fmt::format("made against {}: {} patches\n", b.version, made);
  }
  // No pair occurs twice because of tried, so To and then From give one definite order, whatever
  // order the folders were given in.
  std::sort(m.Patches.begin(), m.Patches.end(), [](const ContentPatch& a, const ContentPatch& b) {
    return std::tie(a.To, a.From) < std::tie(b.To, b.From);
  });

  writeAtomic(next + "/manifest.json", manifestJSON(m), 0644);
  out << fmt::format("{}: {} packages, {} contents, {} objects written ({} bytes), {} patches\n",
                     "manifest.json", m.Packages.size(), m.Objects.size(), written, written_bytes,
                     m.Patches.size());
  return m;
}

// Unpacks next again and recomputes what the manifest claims. Every object is decoded, and every
// patch is applied to a file from an earlier release; one patch left unproved is a failure.
void CheckManifest(const std::string& next, const std::vector<std::string>& from, int64_t limit,
                   std::ostream& out) {
  std::optional<Manifest> m = readManifestIn(next);
  if (!m) throw base::Error(fmt::format("{} has no {}", next, "manifest.json"));
  workFolder work;
  unpacked now = unpackRelease(next, work.path() + "/next", limit);
  if (now.version != m->Version) {
    throw base::Error(
        fmt::format("{} holds {}'s packages, its manifest {}'s", next, now.version, m->Version));
  }
  // Equal counts, together with the lookup of every id below, show that both sides hold the same
  // packages. Without this test a package listed only in the manifest would go unnoticed.
  if (now.trees.size() != m->Packages.size()) {
    throw base::Error(fmt::format("{} holds {} packages, its manifest {}", next, now.trees.size(),
                                  m->Packages.size()));
  }
  for (const auto& [id, t] : now.trees) {
    auto it = m->Packages.find(id);
    if (it == m->Packages.end() || it->second.File != t.file || it->second.Top != t.top ||
        it->second.Tree != TreeID(t.entries)) {
      throw base::Error(fmt::format("{}: the manifest does not describe {}", id, t.file));
    }
  }
  for (const auto& [sum, size] : m->Objects) {
    const std::string path = next + "/" + ObjectName(sum);
    int64_t found = 0;
    try {
      found = sizeOf(path);
    } catch (const std::exception& e) {
      throw base::Error(fmt::format("the object of {}: {}", sum, e.what()),
                        std::current_exception());
    }
    // The cheap comparison of sizes comes before the decoding of the whole object.
    if (found != size) {
      throw base::Error(
          fmt::format("the object of {} is {} bytes, its manifest says {}", sum, found, size));
    }
    checkObject(path, sum, limit);
  }
  // Runs parallel to from: versions[i] belongs to from[i], and the patch loop relies on that.
  std::vector<std::string> versions;
  for (const std::string& dir : from) versions.push_back(ReleaseIn(dir).version);
  // Every release named in From must be given, or its patches could not be applied. Giving further
  // releases is allowed.
  for (const std::string& v : m->From) {
    if (std::find(versions.begin(), versions.end(), v) == versions.end()) {
      throw base::Error(
          fmt::format("{} was made against {}, which is not given (--from)", m->Version, v));
    }
  }
  // Patches still to be proved, from (old, new) checksum to size. Each is erased once it has made
  // the right file, so whatever is left at the end was never tested.
  std::map<std::pair<std::string, std::string>, int64_t> pending;
  for (const ContentPatch& p : m->Patches) pending[{p.From, p.To}] = p.Size;
  int64_t checked = 0;
  for (size_t i = 0; i < from.size(); ++i) {
    const std::string into = work.path() + "/base-" + versions[i];
    unpacked old = unpackRelease(from[i], into, limit);
    for (const auto& [id, ot] : old.trees) {
      auto nt = now.trees.find(id);
      if (nt == now.trees.end()) continue;
      std::unordered_map<std::string, const TreeEntry*> by_path;
      for (const TreeEntry& e : ot.entries) by_path.emplace(e.Path, &e);
      for (const TreeEntry& e : nt->second.entries) {
        if (e.Type != "file") continue;
        auto be = by_path.find(e.Path);
        if (be == by_path.end()) continue;
        auto p = pending.find({be->second->SHA256, e.SHA256});
        // Either the manifest has no patch for this pair, which is normal, or the patch was
        // already proved at another path or from another release.
        if (p == pending.end()) continue;
        const std::string patch_path = next + "/" + PatchName(p->first.first, p->first.second);
        const int64_t length = sizeOf(patch_path);
        if (length != p->second) {
          throw base::Error(fmt::format("the patch from {} to {} is {} bytes, its manifest says {}",
                                        p->first.first, p->first.second, length, p->second));
        }
        std::string archive = base::ReadFile(patch_path, static_cast<size_t>(length));
        const std::string made = work.path() + "/made";
        try {
          ApplyPatch(archive, entryPath(ot, e.Path), made, limit);
        } catch (const std::exception& err) {
          throw base::Error(fmt::format("{}: {} from {}: {}", id, e.Path, versions[i], err.what()),
                            std::current_exception());
        }
        if (std::string got = sumOrEmpty(made); got != e.SHA256) {
          throw base::Error(
              fmt::format("{}: {} from {}: the patch made {}", id, e.Path, versions[i], got));
        }
        // The next patch writes to the same path. After an exception the work folder's removal
        // takes care of the file instead.
        removeAll(made);
        // Erasing invalidates p, so this follows every use of its key and size.
        pending.erase(p);
        checked += 1;
      }
    }
    removeAll(into);
  }
  // What remains are patches for which no given release had the old content at the path where next
  // has the new one.
  if (!pending.empty()) {
    throw base::Error(fmt::format(
        "{} of the manifest's patches are from releases not given (--from)", pending.size()));
  }
  out << fmt::format("{}: {} packages match, {} objects and {} patches checked\n", "manifest.json",
                     now.trees.size(), m->Objects.size(), checked);
}

}  // namespace quav::release
