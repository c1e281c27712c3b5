/*
 * Makes a patch from two releases' content, and makes the later content from a patch and the
 * earlier one. MakePatch sorts the target's files into kept, patched and new; ChunksOf cuts the
 * last two into chunks, CompressChunks turns these into frames on several threads and names them
 * in the entries, and WritePatch encodes entries and frames, so the naming has to come before the
 * encoding. ApplyPatch goes the other way through ReadPatch, PatchManifest::Check and MakeFile.
 * ReadPatch does not call Check itself, and MakeFile counts on what Check establishes about paths,
 * operations, sizes and windows.
 */
#include "app/internal/release/patch.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <unordered_map>
#include <utility>

#include "app/internal/platform/beneath.h"
#include "app/internal/platform/dir.h"
#include "app/internal/release/frame.h"
#include "base/file.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/random.h"
#include "base/sha256.h"

namespace quav::release {

// Maps each chunk of the target to the stretch of the base where its old bytes most likely lie. A
// size of 0 gives no chunks, which Check accepts because the sum of no chunks is 0 too.
std::vector<PatchChunk> ChunksOf(int64_t size, int64_t base) {
  std::vector<PatchChunk> out;
  // The size difference bounds how far content is expected to have shifted, so it widens the
  // window on both sides. The cap keeps windows, and the memory they take, bounded: whichever
  // branch below is taken, a window is at most 160 MiB.
  int64_t d = std::min(size > base ? size - base : base - size, kSizeDiffCap);
  for (int64_t off = 0; off < size; off += kChunk) {
    PatchChunk c;
    c.Size = std::min(kChunk, size - off);
    if (base == 0) {
      // no window
    } else if (base <= 2 * d + kWholeBaseAllowance) {
      // A base this small is used whole. With a base of 40 MiB and a target of 50 MiB, d is 10 MiB
      // and the bound 52 MiB, so every chunk gets the window 0 to 40 MiB.
      c.Hi = base;
    } else {
      // Within 64 bits: off < 2^62 and base < 2^62 would overflow; the product is taken in 128.
      int64_t p = static_cast<int64_t>(static_cast<__int128>(off) * base / size);
      // The window is centred on the same relative place in the base and clipped to its ends. With
      // base and target both 100 MiB, d is 0: the chunk at 32 MiB gets 24 to 56 MiB, and the last
      // one, 4 MiB long at 96 MiB, gets 88 to 100 MiB.
      c.Lo = std::max<int64_t>(0, p - d - kWindowMargin);
      c.Hi = std::min(base, p + c.Size + d + kWindowMargin);
    }
    out.push_back(c);
  }
  return out;
}

namespace {

// ---- the archive's tar ----

void Octal(char* field, size_t width, uint64_t v) {
  // width - 1 digits and a NUL, as the standard writers lay numbers down.
  std::string digits = fmt::format("{:0{}o}", v, width - 1);
  // The digits are zero-padded on the left: 0644 in a field of 8 becomes "0000644" and the NUL.
  std::memcpy(field, digits.data(), width - 1);
  field[width - 1] = '\0';
}

// Appends one header block, the data, and zeros up to the next 512-byte boundary. Nothing here
// depends on the clock, the user or the file system, so equal input gives equal bytes.
void AppendMember(std::string& out, std::string_view name, std::string_view data) {
  char h[512] = {};
  std::memcpy(h, name.data(), std::min<size_t>(name.size(), 100));
  Octal(h + 100, 8, 0644);  // mode
  Octal(h + 108, 8, 0);     // owner
  Octal(h + 116, 8, 0);     // group
  Octal(h + 124, 12, data.size());
  Octal(h + 136, 12, 0);  // modification time
  h[156] = '0';           // a regular file
  // Six bytes, so that the NUL closing the magic is copied as well; the version "00" after it has
  // no NUL.
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  Octal(h + 329, 8, 0);  // device numbers
  Octal(h + 337, 8, 0);
  // The checksum is defined over the header with its own field read as spaces, so the spaces go in
  // before the sum and the digits replace them after it. Any field set later than this would make
  // the sum wrong.
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::string s = fmt::format("{:06o}", sum);
  std::memcpy(h + 148, s.data(), 6);
  h[154] = '\0';
  h[155] = ' ';
  out.append(h, sizeof h);
  out.append(data);
  // The outer remainder makes the padding 0 when the data already ends on a block: 513 bytes get
  // 511 zeros, 1024 bytes get none.
  out.append((512 - data.size() % 512) % 512, '\0');
}

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

std::string ArchiveText(struct archive* a) {
  const char* s = archive_error_string(a);
  return s != nullptr ? s : "unreadable";
}

// ---- the rules of paths and links ----

bool PathRule(std::string_view p, bool file_kind) {
  if (file_kind && p.empty()) return true;
  if (p.empty() || p.find('\\') != std::string_view::npos) return false;
  if (base::CleanPath(p) != p) return false;
  return p[0] != '/' && p != ".." && !p.starts_with("../");
}

// The link is resolved by text alone, from the folder that holds it. For a link at "a/b", "../c"
// joins to "c" and passes, while "../../c" joins to "../c" and is refused.
bool LinkRule(const TreeEntry& e, bool file_kind) {
  if (e.Link.starts_with('/') || e.Link.find('\\') != std::string::npos) return false;
  std::string joined = base::CleanPath(base::DirPath(e.Path) + "/" + e.Link);
  return PathRule(joined, file_kind);
}

}  // namespace

// Expects the Data names in entries to be filled in already, since the manifest is encoded first
// and written ahead of the members.
std::string WritePatch(const std::map<std::string, std::string>& members, int64_t format,
                       std::string_view from, std::string_view to, std::string_view kind,
                       const std::vector<PatchEntry>& entries) {
  PatchManifest head{format, std::string(from), std::string(to), std::string(kind), entries};
  std::string json = base::record_json::Encode(head);
  // This is only a reservation, for headers, padding and the two closing zero blocks; the string
  // still grows if it falls short.
  size_t total = 1024 + 512 + json.size();
  for (const auto& [name, data] : members) total += 512 + data.size() + 512;
  std::string out;
  out.reserve(total);
  AppendMember(out, "patch.json", json);
  // Counts by number instead of walking the map, whose text order would put "data/10" before
  // "data/2".
  for (size_t i = 0; i < members.size(); ++i) {
    std::string name = "data/" + std::to_string(i);
    auto it = members.find(name);
    AppendMember(out, name, it != members.end() ? std::string_view(it->second) : "");
  }
  out.append(1024, '\0');
  return out;
}

// Splits the archive into the decoded head and its members by name, all held in memory. It judges
// only the container and the format number; the entries are left to Check.
ReadPatchResult ReadPatch(std::string_view archive) {
  std::unique_ptr<struct archive, ArchiveFree> a(archive_read_new());
  archive_read_support_format_tar(a.get());
  auto not_tar = [&] {
    return base::Error(fmt::format("the patch is not a tar: {}", ArchiveText(a.get())));
  };
  if (archive_read_open_memory(a.get(), archive.data(), archive.size()) != ARCHIVE_OK) {
    throw not_tar();
  }
  ReadPatchResult out;
  bool first = true;
  for (;;) {
    struct archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // A header that fails its checksum: the reader would pass over it and its member.
    if (rc == ARCHIVE_RETRY) {
      throw base::Error("the patch is not a tar: Damaged tar archive: a header fails its checksum");
    }
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) throw not_tar();
    const char* p = archive_entry_pathname(entry);
    std::string name = p != nullptr ? p : "";
    int64_t size = archive_entry_size(entry);
    // The size comes from the header and is tested before the buffer is allocated, so a short
    // archive cannot claim a huge member. No member stored in a tar can be longer than the tar.
    if (size < 0 || static_cast<uint64_t>(size) > archive.size()) {
      throw base::Error(fmt::format("the patch's {} is larger than the patch", name));
    }
    std::string data(static_cast<size_t>(size), '\0');
    size_t got = 0;
    while (got < data.size()) {
      la_ssize_t n = archive_read_data(a.get(), data.data() + got, data.size() - got);
      if (n < 0) throw base::Error(ArchiveText(a.get()));
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    // Data that ends before the announced size is kept at the length actually read.
    data.resize(got);
    if (first) {
      first = false;
      if (name != "patch.json") throw base::Error("the patch does not begin with patch.json");
      try {
        out.head = base::record_json::Decode<PatchManifest>(
            data, {.fold_names = true, .skip_unknown = true});
      } catch (const base::Error& e) {
        throw base::Error(fmt::format("the patch's patch.json: {}", e.text()),
                          std::current_exception());
      }
      // Tested as soon as the head is decoded, before any member of a format this code does not
      // know is read.
      if (out.head.Format != 1) {
        throw base::Error(
            fmt::format("a patch of format {}; this quav reads format 1", out.head.Format));
      }
      continue;
    }
    // If a name comes twice, the later member replaces the earlier.
    out.members[name] = std::move(data);
  }
  // The reader ends at the first zero block; a lone one in place of a header would end the patch
  // early, its later members gone. Only zeros follow the end.
  const auto end = static_cast<size_t>(std::max<la_int64_t>(archive_filter_bytes(a.get(), 0), 0));
  if (end < archive.size() && archive.find_first_not_of('\0', end) != std::string_view::npos) {
    throw base::Error(
        "the patch is not a tar: Damaged tar archive: more follows the zero block that ends it");
  }
  // No header was met before the end, as with an archive of nothing but zeros.
  if (first) throw base::Error("the patch is empty");
  return out;
}

void PatchManifest::Check(int64_t limit) const {
  const bool file_kind = Kind == "file";
  if (file_kind) {
    if (Entries.size() != 1 || !Entries[0].Path.empty() || Entries[0].Type != "file") {
      throw base::Error("the patch of a file makes more than the file");
    }
  } else if (Kind != "tree") {
    throw base::Error(fmt::format("the patch makes a {}", base::Quote(Kind)));
  }
  // Sums the sizes of files only, kept ones included, since these are copied and take room as
  // well. Folders and links leave the loop before they reach the sum.
  int64_t total = 0;
  for (const PatchEntry& e : Entries) {
    const std::string path = base::Quote(e.Path);
    if (!PathRule(e.Path, file_kind)) {
      throw base::Error(fmt::format("the patch names {}, outside its tree", path));
    }
    if (e.Type == "dir") continue;
    if (e.Type == "link") {
      if (!LinkRule(e, file_kind)) {
        throw base::Error(fmt::format("the patch holds {}, a link to {} outside its tree", path,
                                      base::Quote(e.Link)));
      }
      continue;
    }
    if (e.Type != "file") {
      throw base::Error(fmt::format("the patch's {} is a {}", path, base::Quote(e.Type)));
    }
    // A SHA-256 written in hexadecimal has 64 digits.
    if (e.Size < 0 || e.SHA256.size() != 64) {
      throw base::Error(fmt::format("the patch's {} has no size or sum", path));
    }
    if (e.Op != "new" && e.Op != "keep" && e.Op != "patch") {
      throw base::Error(fmt::format("the patch makes {} by {}", path, base::Quote(e.Op)));
    }
    if (e.Op != "new" && !PathRule(e.From, file_kind)) {
      throw base::Error(
          fmt::format("the patch makes {} from {}, outside its tree", path, base::Quote(e.From)));
    }
    if (e.Op == "keep" && !e.Chunks.empty()) {
      throw base::Error(fmt::format("the patch keeps {} and makes it too", path));
    }
    int64_t sum = 0;
    for (const PatchChunk& c : e.Chunks) {
      // The order of the tests matters: once Lo is known to be at least 0 and Hi at least Lo, the
      // subtraction cannot overflow. For an entry that is not "patch", a Hi of 0 then forces Lo to
      // 0, so it has no window at all.
      if (c.Size < 1 || c.Lo < 0 || c.Hi < c.Lo || c.Hi - c.Lo > limit ||
          (e.Op != "patch" && c.Hi != 0)) {
        throw base::Error(fmt::format("the patch's {} has a chunk of {} bytes from {} to {}", path,
                                      c.Size, c.Lo, c.Hi));
      }
      // Sizes of at most 2^63 - 1 each: the sum stops counting once it passes the entry's size.
      if (sum <= e.Size) sum = c.Size > INT64_MAX - sum ? INT64_MAX : sum + c.Size;
    }
    // A kept file has no chunks and so no sum to compare; MakeFile counts its bytes against Size
    // while copying.
    if (e.Op != "keep" && sum != e.Size) {
      throw base::Error(
          fmt::format("the patch's chunks make {} bytes of {}, not {}", sum, path, e.Size));
    }
    // Saturates instead of wrapping round, so that huge sizes cannot add up to a small or negative
    // total that would pass the limit.
    total = e.Size > INT64_MAX - total ? INT64_MAX : total + e.Size;
  }
  if (total > limit) {
    throw base::Error(fmt::format("the patch makes {} bytes, over the limit of {}", total, limit));
  }
}

// ---- making ----

int CompressWorkers() { return std::clamp(Processors() / 2, 1, 4); }

namespace {

// Reads exactly [lo, hi) or throws. A file that has become shorter since its tree was listed ends
// in the error, not in a short chunk.
std::string ReadRange(const std::string& path, int64_t lo, int64_t hi) {
  try {
    base::Fd fd;
    do {
      fd.Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    } while (!fd.valid() && errno == EINTR);
    if (!fd.valid()) throw base::ErrnoError("open " + path, errno);
    std::string out(static_cast<size_t>(hi - lo), '\0');
    size_t got = 0;
    while (got < out.size()) {
      ssize_t n = ::pread(fd.get(), out.data() + got, out.size() - got,
                          static_cast<off_t>(lo + static_cast<int64_t>(got)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw base::ErrnoError("read " + path, errno);
      if (n == 0) throw base::Error("unexpected end of file");
      got += static_cast<size_t>(n);
    }
    return out;
  } catch (const base::Error& e) {
    throw base::Error(fmt::format("{}: {}", path, e.text()), std::current_exception());
  }
}

struct ChunkJob {
  std::string body;  // the target file
  std::string dict;  // the base file, for a "patch" entry
  size_t entry = 0;
  size_t chunk = 0;
};

// Job i owns member "data/i", frames[i] and failures[i]. The result is therefore the same
// whichever thread takes which job.
std::map<std::string, std::string> CompressChunks(const std::vector<ChunkJob>& jobs,
                                                  std::vector<PatchEntry>& entries) {
  // Done before any thread starts, as the workers read entries without a lock and nothing may
  // change it while they run.
  for (size_t i = 0; i < jobs.size(); ++i) {
    entries[jobs[i].entry].Chunks[jobs[i].chunk].Data = "data/" + std::to_string(i);
  }
  std::vector<std::string> frames(jobs.size());
  std::vector<std::exception_ptr> failures(jobs.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    // fetch_add gives each index to one worker only. A worker goes on after a failed job, and its
    // exception is stored because one that left a thread's function would end the process.
    for (size_t i; (i = next.fetch_add(1)) < jobs.size();) {
      const ChunkJob& job = jobs[i];
      const PatchChunk& c = entries[job.entry].Chunks[job.chunk];
      try {
        // Every chunk but a file's last is kChunk long, so the index alone gives the offset: chunk
        // 3 starts at 48 MiB.
        int64_t off = static_cast<int64_t>(job.chunk) * kChunk;
        std::string body = ReadRange(job.body, off, off + c.Size);
        std::string window;
        if (!job.dict.empty() && c.Lo < c.Hi) window = ReadRange(job.dict, c.Lo, c.Hi);
        frames[i] = CompressFrame(body, window);
      } catch (...) {
        failures[i] = std::current_exception();
      }
    }
  };
  size_t workers = std::min<size_t>(CompressWorkers(), jobs.size());
  std::vector<std::jthread> threads;
  // Starts at 1 because the calling thread is itself a worker.
  for (size_t w = 1; w < workers; ++w) threads.emplace_back(work);
  if (!jobs.empty()) work();
  for (std::jthread& t : threads) t.join();
  std::map<std::string, std::string> members;
  // Runs after the joins, when no thread writes to the slots any more. Of several failures, the
  // one with the lowest job number is reported, whichever came first in time.
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (failures[i]) {
      throw base::Error(
          fmt::format("{}: {}", entries[jobs[i].entry].Path, base::TextOf(failures[i])),
          failures[i]);
    }
    members["data/" + std::to_string(i)] = std::move(frames[i]);
  }
  return members;
}

std::string Under(const std::string& root, const std::string& path) {
  return path.empty() ? root : root + "/" + path;
}

}  // namespace

std::string MakePatch(const std::string& base, const std::string& target, std::string_view from,
                      std::string_view to) {
  std::vector<TreeEntry> old_tree = TreeOf(base);
  std::vector<TreeEntry> new_tree = TreeOf(target);
  auto one_file = [](const std::vector<TreeEntry>& t) {
    return t.size() == 1 && t[0].Path.empty();
  };
  const bool file_kind = one_file(new_tree);
  if (file_kind != one_file(old_tree)) {
    throw base::Error(fmt::format("{} and {} are not the same kind of package", base, target));
  }
  // Both maps point into old_tree, which must stay unchanged while they are in use.
  std::unordered_map<std::string, const TreeEntry*> by_path, by_sum;
  for (const TreeEntry& e : old_tree) {
    if (e.Type != "file") continue;
    by_path.emplace(e.Path, &e);
    by_sum.emplace(e.SHA256, &e);  // the first path in tree order keeps it
  }
  std::vector<PatchEntry> entries;
  std::vector<ChunkJob> jobs;
  for (const TreeEntry& t : new_tree) {
    PatchEntry e;
    static_cast<TreeEntry&>(e) = t;
    if (t.Type == "file") {
      auto same_path = by_path.find(t.Path);
      auto same_sum = by_sum.find(t.SHA256);
      // The same path is tried first, so an unchanged file is kept from its own place even if
      // copies of it exist. The checksum then finds files that were moved or copied, and only what
      // remains needs chunks.
      if (same_path != by_path.end() && same_path->second->SHA256 == t.SHA256) {
        e.Op = "keep";
        e.From = t.Path;
      } else if (same_sum != by_sum.end()) {
        e.Op = "keep";
        e.From = same_sum->second->Path;
      } else {
        int64_t base_size = 0;
        e.Op = "new";
        if (same_path != by_path.end()) {
          e.Op = "patch";
          e.From = t.Path;
          e.Base = same_path->second->SHA256;
          // An old file of 0 bytes still makes this a "patch" entry with its Base recorded, but
          // ChunksOf then gives its chunks no window.
          base_size = same_path->second->Size;
        }
        e.Chunks = ChunksOf(t.Size, base_size);
        for (size_t c = 0; c < e.Chunks.size(); ++c) {
          // The entry is pushed after this loop, so entries.size() is the index it is about to
          // get.
          jobs.push_back({Under(target, t.Path), e.Op == "patch" ? Under(base, t.Path) : "",
                          entries.size(), c});
        }
      }
    }
    entries.push_back(std::move(e));
  }
  std::map<std::string, std::string> members = CompressChunks(jobs, entries);
  return WritePatch(members, 1, from, to, file_kind ? "file" : "tree", entries);
}

// ---- applying ----

namespace {

// Puts the sentinel's text before the detail and keeps the cause. MakeFile recognises these errors
// by the sentinel and lets them through without wrapping them again.
[[noreturn]] void NotFromInstalled(std::string detail, std::exception_ptr cause = nullptr) {
  std::string text = fmt::format("{}: {}", ErrNotFromInstalled.text, detail);
  if (cause) throw base::Error(ErrNotFromInstalled, std::move(text), cause);
  throw base::Error(ErrNotFromInstalled, std::move(text));
}

// Reads [lo, hi) of the open base file by position.
std::string ReadAt(const platform::File& f, int64_t lo, int64_t hi) {
  std::string out(static_cast<size_t>(hi - lo), '\0');
  size_t got = 0;
  while (got < out.size()) {
    size_t n = f.ReadAt(out.data() + got, out.size() - got, lo + static_cast<int64_t>(got));
    if (n == 0) throw base::Error("unexpected end of file");
    got += n;
  }
  return out;
}

struct Target {
  const platform::Root& root;
  std::string name;  // beneath the staging root
};

// Writes one file into the staging folder, hashing it on the way, and compares size and checksum
// at the end. Base reads go by position, so the checksum thread and the chunk loop share one open
// file without disturbing each other.
void MakeFile(const std::string& base, bool file_kind, const Target& target,
              const std::map<std::string, std::string>& members, const PatchEntry& e) {
  platform::File basef;
  // The base's checksum is taken beside the making (the file made lives in the staging folder
  // until the end); a base that is not the patch's fails the call whatever else did.
  std::exception_ptr base_failure;
  std::jthread base_sum;  // after what it writes, so that it is joined before that goes
  if (e.Op != "new") {
    std::string path = file_kind ? base : Under(base, e.From);
    try {
      // For a single file, base is the file itself and From serves only in messages; for a tree,
      // From is opened beneath base.
      if (file_kind) {
        basef = platform::Root(base::DirPath(path)).Open(base::BasePath(path));
      } else {
        basef = platform::Root(base).Open(e.From);
      }
    } catch (const base::Error& x) {
      NotFromInstalled(fmt::format("{}: {}", e.From, x.text()), std::current_exception());
    }
    if (e.Op == "patch") {
      base_sum = std::jthread([&] {
        try {
          base::Sha256Hasher h;
          constexpr size_t kBuf = 1 << 20;
          std::unique_ptr<char[]> buf(new char[kBuf]);
          int64_t at = 0;
          for (size_t n; (n = basef.ReadAt(buf.get(), kBuf, at)) > 0;
               at += static_cast<int64_t>(n)) {
            h.Update(std::string_view(buf.get(), n));
          }
          if (base::Hex(h.Finish()) != e.Base) {
            NotFromInstalled(fmt::format("{} is not the file it was made from", e.From));
          }
        } catch (const base::Error& x) {
          if (base::Is(x, ErrNotFromInstalled)) {
            base_failure = std::current_exception();
            return;
          }
          // Thrown and caught at once, to store the wrapped error for the calling thread.
          try {
            NotFromInstalled(fmt::format("{}: {}", e.From, x.text()), std::current_exception());
          } catch (...) {
            base_failure = std::current_exception();
          }
        }
      });
    }
  }
  // base_failure belongs to the checksum thread until the join, so it may be read only after it.
  // Without a thread, or when called again, the join is skipped.
  auto base_checked = [&] {
    if (base_sum.joinable()) base_sum.join();
    if (base_failure) std::rethrow_exception(base_failure);
  };
  base::Fd fd;
  try {
    // The owner's write bit is added while the file is being made; the entry's own mode is set
    // once it is closed. A file of mode 0444 is created as 0644.
    fd = target.root.Create(target.name, (e.Mode & 0777) | 0600);
  } catch (const base::Error&) {
    base_checked();
    throw;
  }
  base::Sha256Hasher sum;
  int64_t count = 0;
  auto write = [&](std::string_view piece) {
    if (int err = base::WriteAll(fd.get(), piece); err != 0) {
      throw base::ErrnoError("write " + target.name, err);
    }
    sum.Update(piece);
  };
  std::exception_ptr failure;
  try {
    if (e.Op == "keep") {
      constexpr size_t kBuf = 1 << 20;
      std::unique_ptr<char[]> buf(new char[kBuf]);
      // Asks for at most one byte more than Size, which is enough to notice a base that has grown.
      // With a Size of 10, a file of 12 bytes stops at a count of 11 and one of 8 at 8, and both
      // fail the comparison at the end.
      while (count <= e.Size) {
        size_t want = static_cast<size_t>(std::min<int64_t>(kBuf, e.Size + 1 - count));
        size_t n = basef.ReadAt(buf.get(), want, count);
        if (n == 0) break;
        write(std::string_view(buf.get(), n));
        count += static_cast<int64_t>(n);
      }
    }
    for (const PatchChunk& c : e.Chunks) {
      auto member = members.find(c.Data);
      if (member == members.end()) throw base::Error(fmt::format("the patch has no {}", c.Data));
      std::string window;
      if (c.Lo < c.Hi) {
        try {
          // A window that reaches past the end of the base throws here, and is reported as the
          // wrong base, not as a damaged patch.
          window = ReadAt(basef, c.Lo, c.Hi);
        } catch (const base::Error& x) {
          NotFromInstalled(x.text(), std::current_exception());
        }
      }
      int64_t made = DecodeFrame(member->second, window, c.Size, write);
      if (made != c.Size) {
        throw base::Error(fmt::format("a chunk made {} bytes, not {}", made, c.Size));
      }
      count += made;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Closing can report a write error that came late, so its result counts, unless an earlier
  // failure already explains more.
  int close_err = fd.Close();
  if (!failure && close_err != 0) {
    failure = std::make_exception_ptr(base::ErrnoError("close " + target.name, close_err));
  }
  // Comes before the look at failure: a wrong base usually makes a frame fail to decode first, and
  // the caller should hear of the base.
  base_checked();
  if (failure) {
    if (base::Is(failure, ErrNotFromInstalled)) std::rethrow_exception(failure);
    throw base::Error(fmt::format("{}: {}", e.Path, base::TextOf(failure)), failure);
  }
  target.root.Chmod(target.name, e.Mode & 0777);
  // A kept file is a plain copy, so a difference points to the base. A patched file's base has
  // passed its own checksum by now, so there the patch is at fault.
  if (count != e.Size || base::Hex(sum.Finish()) != e.SHA256) {
    if (e.Op == "keep")
      NotFromInstalled(fmt::format("{} is not the file it was made from", e.From));
    throw base::Error(fmt::format("the patch made {} unlike the release's", e.Path));
  }
}

}  // namespace

// Reads and checks the whole patch before touching the disk, then builds everything under "made"
// in the staging folder. The destination appears only through the rename at the end.
PatchManifest ApplyPatch(std::string_view archive, const std::string& base,
                         const std::string& destination, int64_t limit) {
  ReadPatchResult patch = ReadPatch(archive);
  patch.head.Check(limit);
  // Looks at the name itself without following a link, so a dangling symbolic link also counts as
  // being there.
  if (base::LstatErrno(destination) != ENOENT) {
    throw base::Error(fmt::format("{} is there already", destination));
  }
  const std::string parent = base::DirPath(destination);
  base::MakeDirs(parent, 0755);
  // Placed in the destination's own parent so that the final rename need not cross file systems,
  // which rename cannot do.
  const std::string staging_name = ".quav-patch-" + base::RandomHex(8);
  const std::string staging = parent + "/" + staging_name;
  base::MakeDir(staging, 0700);
  // Removes the staging folder on success and on failure alike; after the rename, "made" is no
  // longer in it. Errors are swallowed because the destructor may run while another exception is
  // on its way, and a second one would end the process.
  struct Cleanup {
    std::string parent, name;
    ~Cleanup() {
      try {
        platform::Dir::Open(parent).RemoveAll(name);
      } catch (const base::Error&) {
      }
    }
  } cleanup{parent, staging_name};
  platform::Root root(staging);
  const bool file_kind = patch.head.Kind == "file";
  if (!file_kind) root.MakeDirs("made", 0700);
  auto name_of = [&](const PatchEntry& e) {
    return file_kind ? std::string("made") : "made/" + e.Path;
  };
  for (const PatchEntry& e : patch.head.Entries) {
    const std::string name = name_of(e);
    std::string dir = base::DirPath(name);
    if (e.Type == "dir") {
      // Folders stay open to the owner while they are filled; a mode without the write bit would
      // keep later entries out.
      root.MakeDirs(name, 0700);
    } else if (e.Type == "file") {
      // A file's folder need not have an entry of its own, or one that comes earlier. For a single
      // file the name is just "made" and there is nothing to create.
      if (dir != ".") root.MakeDirs(dir, 0700);
      MakeFile(base, file_kind, Target{root, name}, patch.members, e);
    } else if (e.Type == "link") {
      if (dir != ".") root.MakeDirs(dir, 0700);
      root.Symlink(e.Link, name);
    }
  }
  // Runs after all files and links are in place. The owner's three bits are kept on whatever the
  // entry says, so 0555 becomes 0755.
  for (auto it = patch.head.Entries.rbegin(); it != patch.head.Entries.rend(); ++it) {
    if (it->Type == "dir") root.Chmod(name_of(*it), (it->Mode & 0777) | 0700);
  }
  base::Rename(staging + "/made", destination);
  // The head is a member of a local object, not a local itself, so without the move it would be
  // copied.
  return std::move(patch.head);
}

}  // namespace quav::release
