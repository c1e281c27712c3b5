#include "app/internal/release/package.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "app/internal/platform/beneath.h"
#include "app/internal/release/version.h"
#include "app/internal/release/zipdir.h"
#include "base/file.h"
#include "base/path.h"
#include "base/quote.h"

namespace quav::release {

PackageKind PackageTop(std::string_view name) {
  if (name.find(".patch-from-") != std::string_view::npos) return {};
  if (name.ends_with(".gz") && !name.ends_with(".tar.gz")) return {};
  if (name.ends_with("-headless") || name.ends_with("-headless.exe") ||
      name.ends_with("-linux-amd64-desktop")) {
    return {true, ""};
  }
  if (name.ends_with("-linux-amd64-desktop.tar.gz")) return {true, "quav-desktop"};
  if (name.ends_with("-windows-amd64-desktop.zip")) return {true, "quav"};
  if (name.find("-macos") != std::string_view::npos && name.ends_with(".zip")) {
    return {true, "quav.app"};
  }
  return {};
}

VersionOfName VersionOf(std::string_view name) {
  if (!name.starts_with("quav-")) return {};
  std::string_view text = name.substr(5);
  for (size_t dash = text.rfind('-'); dash != std::string_view::npos && dash != 0;
       dash = text.rfind('-', dash - 1)) {
    std::string_view after = text.substr(dash + 1);
    std::string_view word = after.substr(0, after.find_first_of("-."));
    if (word == "linux" || word == "darwin" || word == "windows" || word == "macos") {
      std::string version(text.substr(0, dash));
      bool ok = Parts(version).ok;
      return {std::move(version), ok};
    }
  }
  return {};
}

ReleaseFolder ReleaseIn(const std::string& folder) {
  ReleaseFolder out;
  for (const std::string& name : base::ListDir(folder)) {
    if (!name.starts_with("quav-v") || !PackageTop(name).package) continue;
    struct stat st {};
    if (::lstat((folder + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    VersionOfName v = VersionOf(name);
    if (!v.ok) {
      throw base::Error(
          fmt::format("{} holds {}, which names no version before its platform", folder, name));
    }
    if (!out.version.empty() && out.version != v.version) {
      throw base::Error(
          fmt::format("{} holds the packages of {} and of {}", folder, out.version, v.version));
    }
    out.version = v.version;
    out.names.push_back(name);
  }
  if (out.names.empty()) throw base::Error(fmt::format("{} holds no release's packages", folder));
  std::sort(out.names.begin(), out.names.end());
  return out;
}

namespace {

// What the zip and tar readers share: the checks of names and links, the budget, and the
// confined making of folders, files and links.
class Unpacker {
 public:
  // over: throws the failure of a budget passed. archive_modes: as TarRules says.
  Unpacker(const std::string& folder, std::string_view top, int64_t limit, bool archive_modes,
           std::function<void()> over)
      : root_(folder),
        top_(top),
        budget_(limit),
        archive_modes_(archive_modes),
        over_(std::move(over)) {}

  // The cleaned path of an entry, or nothing when it lies outside the top; empty for the folder
  // itself, which an archive without a top may name.
  std::optional<std::string> Inside(std::string_view raw, bool tar) const {
    std::string_view name = raw;
    if (tar && name.starts_with("./")) name.remove_prefix(2);
    if (raw.find('\\') != std::string_view::npos) return std::nullopt;
    std::string clean = base::CleanPath(name);
    if (top_.empty() && clean == ".") return std::string();
    if (!Local(clean)) return std::nullopt;
    if (!Under(clean)) return std::nullopt;
    return clean;
  }

  // Whether a link at the cleaned path may hold the target.
  bool LinkInside(const std::string& path, std::string_view target) const {
    if (target.empty() || target[0] == '/' || target.find('\\') != std::string_view::npos) {
      return false;
    }
    return Under(base::CleanPath(base::DirPath(path) + "/" + std::string(target)));
  }

  void Folder(const std::string& path, uint32_t mode) {
    root_.MakeDirs(path, Unnamed());
    folders_.emplace_back(path, mode);
  }

  // Writes a file from read(buf, n) (0 at the end; throws its failure), at most the budget and
  // one byte more.
  template <class Read>
  void File(const std::string& path, uint32_t mode, Read read) {
    Parent(path);
    const mode_t bits = archive_modes_ ? (mode & 0777) | 0600 : (mode & 0111) != 0 ? 0755 : 0644;
    base::Fd fd = root_.Create(path, bits);
    std::exception_ptr failure;
    int64_t copied = 0;
    try {
      constexpr size_t kBuf = 1 << 16;
      std::unique_ptr<char[]> buf(new char[kBuf]);
      while (copied <= budget_) {
        size_t want = static_cast<size_t>(std::min<int64_t>(kBuf, budget_ - copied + 1));
        size_t n = read(buf.get(), want);
        if (n == 0) break;
        if (int err = base::WriteAll(fd.get(), std::string_view(buf.get(), n)); err != 0) {
          throw base::ErrnoError("write " + path, err);
        }
        copied += static_cast<int64_t>(n);
      }
    } catch (...) {
      failure = std::current_exception();
    }
    int close_err = fd.Close();
    if (failure) std::rethrow_exception(failure);
    if (close_err != 0) throw base::ErrnoError("close " + path, close_err);
    Spend(copied);
    root_.Chmod(path, bits);
  }

  void Link(const std::string& path, std::string_view target) {
    Parent(path);
    root_.Symlink(target, path);
  }

  // Takes n bytes from the budget.
  void Spend(int64_t n) {
    budget_ -= n;
    if (budget_ < 0) over_();
  }
  int64_t Left() const { return budget_; }

  // The folders get their modes, with the owner's read, write and search kept, once everything
  // in them is there.
  void Finish() {
    for (const auto& [path, mode] : folders_) {
      root_.Chmod(path, archive_modes_ ? (mode & 0777) | 0700 : 0755);
    }
  }

 private:
  static bool Local(const std::string& clean) {
    return !clean.empty() && clean[0] != '/' && clean != ".." && !clean.starts_with("../");
  }
  bool Under(const std::string& clean) const {
    if (top_.empty()) return Local(clean) && clean != ".";
    return clean == top_ ||
           (clean.size() > top_.size() && clean.starts_with(top_) && clean[top_.size()] == '/');
  }
  // The mode of a folder while it is filled, and of one no entry names.
  mode_t Unnamed() const { return archive_modes_ ? 0700 : 0755; }
  void Parent(const std::string& path) {
    std::string dir = base::DirPath(path);
    if (dir != ".") root_.MakeDirs(dir, Unnamed());
  }

  platform::Root root_;
  std::string top_;
  int64_t budget_;
  bool archive_modes_;
  std::function<void()> over_;
  std::vector<std::pair<std::string, uint32_t>> folders_;
};

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using Archive = std::unique_ptr<struct archive, ArchiveFree>;

std::string ArchiveText(struct archive* a) {
  const char* s = archive_error_string(a);
  return s != nullptr ? s : "unreadable";
}

// Reads the current entry's data; throws the archive's failure unchanged.
size_t ReadData(struct archive* a, char* buf, size_t n) {
  la_ssize_t got = archive_read_data(a, buf, n);
  if (got < 0) throw base::Error(ArchiveText(a));
  return static_cast<size_t>(got);
}

std::string Slashed(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// Whether the zip's entry is one the system's archiver adds beside the app: "._" files and the
// "__MACOSX" folder.
bool MacExtra(std::string_view name) {
  if (name == "__MACOSX" || name.starts_with("__MACOSX/")) return true;
  while (name.ends_with('/')) name.remove_suffix(1);
  size_t slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  return last.starts_with("._");
}

// The kind (S_IFDIR, S_IFLNK, S_IFREG or another) and permission bits of a zip entry, from the
// system that made it.
uint32_t ZipMode(const ZipRecord& r) {
  uint32_t mode = 0;
  switch (r.made_by) {
    case 3:   // Unix
    case 19:  // macOS
      mode = r.external >> 16;
      break;
    case 0:   // MS-DOS and FAT
    case 10:  // NTFS by the format's note
    case 11:  // NTFS as some writers mark it
    case 14:  // VFAT
      mode = (r.external & 0x10) != 0 ? (S_IFDIR | 0777) : (S_IFREG | 0666);
      if ((r.external & 0x01) != 0) mode &= ~0222u;
      break;
    default:
      mode = S_IFREG;
      break;
  }
  if (r.name.ends_with('/')) mode = S_IFDIR | (mode & 0777);
  return mode;
}

void UnzipApp(std::string_view bytes, const std::vector<ZipRecord>& records,
              const std::string& folder, std::string_view top, int64_t limit) {
  Archive a(archive_read_new());
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    throw base::Error(fmt::format("the release's app is not a zip: {}", ArchiveText(a.get())));
  }
  Unpacker u(folder, top, limit, true, [] { throw base::Error(ErrAppTooLarge); });
  size_t next = 0;
  for (;;) {
    struct archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) {
      throw base::Error(fmt::format("the release's app is not a zip: {}", ArchiveText(a.get())));
    }
    // The name as the archive holds it, from its directory: libarchive may turn backslashes
    // into slashes.
    const char* p = archive_entry_pathname(entry);
    std::string seen = p != nullptr ? p : "";
    if (next >= records.size() || Slashed(records[next].name) != Slashed(seen)) {
      throw base::Error(
          "the release's app is not a zip: its entries and its central directory disagree");
    }
    const ZipRecord& r = records[next++];
    const std::string& name = r.name;
    if (MacExtra(name)) continue;
    std::optional<std::string> path = u.Inside(name, false);
    if (!path) {
      throw base::Error(
          fmt::format("the release's zip holds {}, outside {}", base::Quote(name), top));
    }
    uint32_t mode = ZipMode(r);
    if (S_ISDIR(mode)) {
      u.Folder(*path, mode);
    } else if (S_ISLNK(mode)) {
      // A target of more than 4096 bytes is refused: never more than one byte past that is read.
      std::string target;
      if (archive_entry_filetype(entry) == AE_IFLNK) {
        const char* t = archive_entry_symlink(entry);
        target = t != nullptr ? t : "";
        if (target.size() > 4097) target.resize(4097);
      } else if (r.uncompressed <= 4096) {
        char buf[4097];
        for (size_t n; target.size() < sizeof buf &&
                       (n = ReadData(a.get(), buf, sizeof buf - target.size())) > 0;) {
          target.append(buf, n);
        }
      } else {
        target.assign(4097, '\0');
      }
      u.Spend(static_cast<int64_t>(target.size()));
      if (target.empty() || target.size() > 4096) {
        throw base::Error(fmt::format("the release's zip holds {}, a link of no usable target",
                                      base::Quote(name)));
      }
      if (!u.LinkInside(*path, target)) {
        throw base::Error(fmt::format("the release's zip holds {}, a link to {} outside {}",
                                      base::Quote(name), base::Quote(target), top));
      }
      u.Link(*path, target);
    } else if (S_ISREG(mode)) {
      u.File(*path, mode, [&](char* buf, size_t n) { return ReadData(a.get(), buf, n); });
    } else {
      throw base::Error(
          fmt::format("the release's zip holds {}, which is neither a folder, a file nor a link",
                      base::Quote(name)));
    }
  }
  u.Finish();
}

}  // namespace

void UnzipBundle(std::string_view bytes, const std::string& folder, std::string_view top,
                 int64_t limit) {
  std::vector<ZipRecord> records;
  try {
    records = ReadZipDirectory(bytes);
  } catch (const base::Error& e) {
    throw base::Error(fmt::format("the release's app is not a zip: {}", e.text()),
                      std::current_exception());
  }
  UnzipApp(bytes, records, folder, top, limit);
}

TarRefusal::TarRefusal(Kind kind, std::string entry, std::string detail)
    : base::Error(entry.empty() ? detail : entry + ": " + detail),
      kind_(kind),
      entry_(std::move(entry)),
      detail_(std::move(detail)) {}

namespace {

// Whether the bytes begin a gzip member: its magic, deflate, and no flag the format reserves.
bool GzipMember(std::string_view b) {
  return b.size() >= 10 && static_cast<uint8_t>(b[0]) == 0x1F &&
         static_cast<uint8_t>(b[1]) == 0x8B && b[2] == 8 &&
         (static_cast<uint8_t>(b[3]) & 0xE0) == 0;
}

// Whether a block that the tar reader took for none of its own is a tar header all the same: the
// ustar magic, or a checksum field that holds a number.
bool TarHeaderLike(std::string_view h) {
  if (h.size() < 512) return false;
  if (h.substr(257, 5) == "ustar") return true;
  std::string_view sum = h.substr(148, 8);
  const size_t digits = sum.find_first_not_of(' ');
  if (digits == std::string_view::npos || sum[digits] < '0' || sum[digits] > '7') return false;
  const size_t after = sum.find_first_not_of("01234567", digits);
  return after == std::string_view::npos ||
         sum.substr(after).find_first_not_of(std::string_view(" \0", 2)) == std::string_view::npos;
}

// The decompressed stream of a .tar.gz, handed to the tar reader block by block, with the offset
// of the last byte that is not zero among those handed out: once the reader has found the end of
// the archive, what follows that end can be told apart from the zeros that pad it.
//
// Each gzip member is held to its trailer as it ends, the CRC-32 and the length of its bytes:
// the tar reader checks its headers alone, and a package named by a path carries no other digest
// of its files. Members may follow one another; after the last, only zeros.
class Inflated {
 public:
  explicit Inflated(std::string_view bytes) : bytes_(bytes), out_(new char[kBlock]) {
    if (!GzipMember(bytes)) {
      throw TarRefusal(TarRefusal::Kind::kNotTarGz, "", "gzip: invalid header");
    }
    if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) throw base::Error("gzip: no memory");
  }
  ~Inflated() { inflateEnd(&zs_); }
  Inflated(const Inflated&) = delete;
  Inflated& operator=(const Inflated&) = delete;

  // The next block (its size; 0 at the end of the stream), or -1 with failure() set.
  la_ssize_t Next(const void** block) {
    if (!failure_.empty()) return -1;
    while (!ended_) {
      if (member_ended_) {
        const std::string_view after = bytes_.substr(Taken());
        if (after.find_first_not_of('\0') == std::string_view::npos) {
          ended_ = true;
          break;
        }
        if (!GzipMember(after)) return Fail("bytes that are no gzip member follow its end");
        inflateReset(&zs_);
        member_ended_ = false;
      }
      if (zs_.avail_in == 0 && fed_ < bytes_.size()) {
        const size_t n = std::min<size_t>(bytes_.size() - fed_, 1U << 30);
        zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes_.data() + fed_));
        zs_.avail_in = static_cast<uInt>(n);
        fed_ += n;
      }
      zs_.next_out = reinterpret_cast<Bytef*>(out_.get());
      zs_.avail_out = kBlock;
      const int rc = inflate(&zs_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        member_ended_ = true;
      } else if (rc == Z_BUF_ERROR) {
        // No progress with room to write: the input has run out inside the member.
        return Fail("it ends inside a member, cut short");
      } else if (rc == Z_DATA_ERROR) {
        const std::string_view said = zs_.msg != nullptr ? zs_.msg : "";
        if (said == "incorrect data check") return Fail("a member's bytes fail its CRC-32");
        if (said == "incorrect length check") {
          return Fail("a member's length is not the one its trailer records");
        }
        return Fail(said.empty() ? "unreadable" : std::string(said));
      } else if (rc != Z_OK) {
        return Fail("no memory");
      }
      const size_t n = kBlock - zs_.avail_out;
      if (n == 0) continue;
      *block = out_.get();
      if (head_.size() < 512) head_.append(out_.get(), std::min(n, 512 - head_.size()));
      for (size_t i = n; i > 0; --i) {
        if (out_[i - 1] != '\0') {
          last_set_ = handed_ + static_cast<int64_t>(i - 1);
          break;
        }
      }
      handed_ += static_cast<int64_t>(n);
      return static_cast<la_ssize_t>(n);
    }
    return 0;
  }

  // The tar reader's callback.
  static la_ssize_t Read(struct archive* a, void* self, const void** block) {
    auto* in = static_cast<Inflated*>(self);
    la_ssize_t n = in->Next(block);
    if (n < 0) archive_set_error(a, EIO, "%s", in->failure_.c_str());
    return n;
  }

  // Whether nothing but zeros follows the first `end` bytes of the stream; reads the rest of it,
  // at most `most` bytes past end (more is refused as too large).
  bool ZerosAfter(int64_t end, int64_t most) {
    const void* block = nullptr;
    while (last_set_ < end && handed_ - end <= most) {
      la_ssize_t n = Next(&block);
      if (n < 0) throw Refusal();
      if (n == 0) return last_set_ < end;
    }
    if (last_set_ >= end) return false;
    throw TarRefusal(TarRefusal::Kind::kTooLarge, "", "larger than the limit");
  }

  // Whether the gzip stream failed; what it failed with, as a refusal.
  bool failed() const { return !failure_.empty(); }
  TarRefusal Refusal() const {
    return TarRefusal(TarRefusal::Kind::kUnreadable, "", "Damaged gzip data: " + failure_);
  }
  // The first block of the stream, as far as it was read.
  std::string_view head() const { return head_; }

 private:
  static constexpr uInt kBlock = 1 << 16;

  la_ssize_t Fail(std::string why) {
    failure_ = std::move(why);
    return -1;
  }
  // The input inflate has taken.
  size_t Taken() const { return fed_ - zs_.avail_in; }

  std::string_view bytes_;
  z_stream zs_{};
  size_t fed_ = 0;  // input handed to inflate
  std::unique_ptr<char[]> out_;
  bool member_ended_ = false;
  bool ended_ = false;
  int64_t handed_ = 0;     // bytes handed out so far
  int64_t last_set_ = -1;  // the offset of the last of them that is not zero
  std::string head_;       // the first 512 of them
  std::string failure_;
};

}  // namespace

void UnpackTar(std::string_view bytes, const std::string& folder, const TarRules& rules) {
  using Kind = TarRefusal::Kind;
  Inflated in(bytes);
  // The entry read last, to say where the archive is damaged.
  std::string last;
  auto after = [&] { return last.empty() ? std::string("at its start") : "after " + last; };
  auto unreadable = [&](Kind kind, struct archive* a) {
    // The reader recognises no archive in a first header that fails its checksum.
    if (last.empty() && TarHeaderLike(in.head())) {
      return TarRefusal(
          Kind::kUnreadable, "",
          fmt::format("Damaged tar archive: a header {} fails its checksum", after()));
    }
    return TarRefusal(kind, "", ArchiveText(a));
  };
  Archive a(archive_read_new());
  archive_read_support_format_tar(a.get());
  try {
    if (archive_read_open(a.get(), &in, nullptr, &Inflated::Read, nullptr) != ARCHIVE_OK) {
      throw unreadable(Kind::kNotTarGz, a.get());
    }
    auto over = [] { throw TarRefusal(Kind::kTooLarge, "", "larger than the limit"); };
    Unpacker u(folder, rules.top, rules.limit, rules.archive_modes, over);
    for (;;) {
      struct archive_entry* entry = nullptr;
      int rc = archive_read_next_header(a.get(), &entry);
      if (rc == ARCHIVE_EOF) break;
      // A header that fails its checksum is one the reader would pass over to look for the
      // next: the entry it holds would be gone without a word.
      if (rc == ARCHIVE_RETRY) {
        throw TarRefusal(
            Kind::kUnreadable, "",
            fmt::format("Damaged tar archive: a header {} fails its checksum", after()));
      }
      if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
        throw unreadable(last.empty() ? Kind::kNotTarGz : Kind::kUnreadable, a.get());
      }
      const char* p = archive_entry_pathname(entry);
      std::string name = p != nullptr ? p : "";
      last = name;
      std::optional<std::string> path = u.Inside(name, true);
      if (!path) throw TarRefusal(Kind::kOutside, name, "outside");
      if (path->empty()) continue;
      const uint32_t mode = archive_entry_perm(entry);
      const mode_t type = archive_entry_filetype(entry);
      const bool hard = archive_entry_hardlink(entry) != nullptr;
      if (!hard && type == AE_IFREG) {
        // A file declared larger than what is left is refused before a byte of it is written.
        if (archive_entry_size_is_set(entry) != 0 && archive_entry_size(entry) > u.Left()) over();
        u.File(*path, mode, [&](char* buf, size_t n) { return ReadData(a.get(), buf, n); });
      } else if (!hard && type == AE_IFLNK && rules.links) {
        const char* t = archive_entry_symlink(entry);
        std::string target = t != nullptr ? t : "";
        if (!u.LinkInside(*path, target)) throw TarRefusal(Kind::kLinkOutside, name, target);
        u.Link(*path, target);
      } else if (!hard && type == AE_IFDIR) {
        u.Folder(*path, mode);
      } else {
        throw TarRefusal(Kind::kNotFileOrFolder, name, "neither a folder nor a file");
      }
    }
    // The reader ends at the first zero block. Only zeros may follow it: a lone zero block in
    // place of a header would otherwise end the archive early, and the entries after it be
    // gone. (Zeros up to the limit, or a MiB where the limit is smaller: no writer pads more.)
    // Read to its end, the stream has had every member's trailer checked.
    if (!in.ZerosAfter(archive_filter_bytes(a.get(), 0), std::max<int64_t>(rules.limit, 1 << 20))) {
      throw TarRefusal(Kind::kUnreadable, "",
                       fmt::format("Damaged tar archive: more follows the zero block {}", after()));
    }
    u.Finish();
  } catch (const base::Error&) {
    // A failure of the tar reader that the gzip stream caused is the stream's.
    if (in.failed()) throw in.Refusal();
    throw;
  }
}

void UntarBundle(std::string_view bytes, const std::string& folder, std::string_view top,
                 int64_t limit) {
  using Kind = TarRefusal::Kind;
  try {
    UnpackTar(bytes, folder, TarRules{.top = top, .limit = limit, .links = true});
  } catch (const TarRefusal& r) {
    const std::string entry = base::Quote(r.entry());
    switch (r.what_kind()) {
      case Kind::kNotTarGz:
      case Kind::kUnreadable:
        throw base::Error(fmt::format("the release's app is not a .tar.gz: {}", r.detail()));
      case Kind::kOutside:
        throw base::Error(fmt::format("the release's archive holds {}, outside {}", entry, top));
      case Kind::kTooLarge:
        throw base::Error(ErrAppTooLarge);
      case Kind::kNotFileOrFolder:
        throw base::Error(fmt::format(
            "the release's archive holds {}, which is neither a folder, a file nor a link", entry));
      case Kind::kLinkOutside:
        throw base::Error(fmt::format("the release's archive holds {}, a link to {} outside {}",
                                      entry, base::Quote(r.detail()), top));
    }
    throw;
  }
}

std::string UnpackPackage(const std::string& path, const std::string& folder, int64_t limit) {
  PackageKind kind = PackageTop(base::BasePath(path));
  std::string bytes;
  try {
    bytes = base::ReadFile(path, static_cast<size_t>(std::max<int64_t>(limit, 0)));
  } catch (const base::Error& e) {
    if (!base::Is(e, base::ErrFileTooLarge)) throw;
    throw base::Error(fmt::format("{} is larger than the limit of {} bytes", path, limit));
  }
  base::MakeDirs(folder, 0700);
  if (kind.top.empty()) {
    std::string file = folder + "/file";
    base::Fd fd;
    do {
      fd.Reset(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755));
    } while (!fd.valid() && errno == EINTR);
    if (!fd.valid()) throw base::ErrnoError("open " + file, errno);
    if (int err = base::WriteAll(fd.get(), bytes); err != 0) {
      throw base::ErrnoError("write " + file, err);
    }
    if (int err = fd.Close(); err != 0) throw base::ErrnoError("close " + file, err);
    if (::chmod(file.c_str(), 0755) != 0) throw base::ErrnoError("chmod " + file, errno);
    return file;
  }
  try {
    if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0x1F &&
        static_cast<uint8_t>(bytes[1]) == 0x8B) {
      UntarBundle(bytes, folder, kind.top, limit);
    } else {
      UnzipBundle(bytes, folder, kind.top, limit);
    }
  } catch (const std::exception& e) {
    throw base::Error(fmt::format("{}: {}", base::BasePath(path), e.what()),
                      std::current_exception());
  }
  return folder + "/" + kind.top;
}

}  // namespace quav::release
