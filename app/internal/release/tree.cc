/*
 * Builds a tree in two passes. Walk first lists everything below the root with lstat and leaves
 * each file's checksum empty, noting its place in the list; TreeOf then fills in the checksums the
 * caller already knows, and SumFiles hashes the remaining files in parallel. Sorting comes last
 * because the noted places are positions in the unsorted list. TreeID hashes such a list into one
 * id, while HeldOn and PackageID work on entries and names alone, without touching the disk.
 */
#include "app/internal/release/tree.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <memory>
#include <thread>
#include <utility>

#include "app/internal/platform/beneath.h"
#include "app/internal/release/package.h"
#include "base/error.h"
#include "base/file.h"
#include "base/quote.h"
#include "base/random.h"
#include "base/sha256.h"

namespace quav::release {

void ModeForm::Read(base::record_json::In& in, uint32_t& v, std::string_view path) {
  // Read into a signed 64-bit number first, so that -1 or 4294967296 is refused with its own value
  // in the message instead of wrapping round in the narrowing below.
  int64_t n = 0;
  base::record_json::Codec<int64_t>::Read(in, n, path);
  if (n < 0 || n > UINT32_MAX) {
    throw base::record_json::KindMismatch(
        fmt::format("json: {} must be {}, not {}", path.empty() ? "the record" : path, kWant, n));
  }
  v = static_cast<uint32_t>(n);
}

int Processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The call fails where the kernel's processor mask is larger than cpu_set_t; one processor is
  // then the answer, so callers can always divide work by it.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

std::string FileSum(const std::string& path) {
  base::Fd fd;
  do {
    fd.Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  } while (!fd.valid() && errno == EINTR);
  if (!fd.valid()) throw base::ErrnoError("open " + path, errno);
  // Large reads: the hash, not the calls, should take the time.
  constexpr size_t kBuf = 1 << 20;
  std::unique_ptr<char[]> buf(new char[kBuf]);
  base::Sha256Hasher h;
  for (;;) {
    // A read may return fewer bytes than asked for, so only n bytes are hashed each round, and
    // only 0 means the end of the file.
    ssize_t n = ::read(fd.get(), buf.get(), kBuf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw base::ErrnoError("read " + path, errno);
    }
    if (n == 0) break;
    h.Update(std::string_view(buf.get(), static_cast<size_t>(n)));
  }
  base::Sha256Digest d = h.Finish();
  return base::Hex(d);
}

namespace {

std::string Slashed(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// Walk handles regular files itself, so the file branch here, which hashes at once, serves only a
// tree that is a single file. Masking with 0777 drops the setuid, setgid and sticky bits, so they
// never reach the tree id.
TreeEntry EntryOf(const std::string& full, std::string rel, const platform::FileInfo& info) {
  TreeEntry e;
  e.Path = std::move(rel);
  if (info.Dir()) {
    e.Type = "dir";
    e.Mode = info.mode & 0777;
  } else if (info.Link()) {
    e.Type = "link";
    e.Link = Slashed(base::ReadLink(full));
  } else if (info.Regular()) {
    e.Type = "file";
    e.Mode = info.mode & 0777;
    e.Size = info.size;
    e.SHA256 = FileSum(full);
  } else {
    throw base::Error(fmt::format("{} is neither a folder, a file nor a link", full));
  }
  return e;
}

// The entries below dir; the files' checksums are left for later, their places and full paths
// noted in `files`.
void Walk(const std::string& dir, const std::string& rel, std::vector<TreeEntry>& out,
          std::vector<std::pair<size_t, std::string>>& files) {
  for (const std::string& name : base::ListDir(dir)) {
    std::string full = dir + "/" + name;
    std::string path = rel.empty() ? name : rel + "/" + name;
    platform::FileInfo info = platform::Lstat(full);
    if (info.Regular()) {
      // out.size() is taken before the push, so it is the index of the entry added next. An index
      // stays valid while out grows; a pointer to the entry would not.
      files.emplace_back(out.size(), full);
      out.push_back({.Path = path, .Type = "file", .Mode = info.mode & 0777, .Size = info.size});
      continue;
    }
    out.push_back(EntryOf(full, path, info));
    // lstat reports a link to a folder as a link, so the walk does not descend through it and
    // cannot loop.
    if (info.Dir()) Walk(full, path, out, files);
  }
}

// The files' checksums, read side by side on up to eight of the processors this process may run
// on; the first failure in walking order is thrown.
void SumFiles(std::vector<TreeEntry>& out,
              const std::vector<std::pair<size_t, std::string>>& files) {
  std::vector<std::exception_ptr> failures(files.size());
  std::atomic<size_t> next{0};
  // fetch_add gives each index to one worker, which writes only that file's entry and failure
  // slot; neither vector changes size meanwhile, so no lock is needed. Exceptions are caught here
  // because one escaping a thread's function would end the process.
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < files.size();) {
      try {
        out[files[i].first].SHA256 = FileSum(files[i].second);
      } catch (...) {
        failures[i] = std::current_exception();
      }
    }
  };
  // The calling thread is one of the workers: 3 files on 16 processors give min(16, 8, 3) = 3, so
  // two threads are started. With no files none is started and work() returns at once.
  size_t workers = std::min<size_t>({static_cast<size_t>(Processors()), 8, files.size()});
  std::vector<std::jthread> threads;
  for (size_t w = 1; w < workers; ++w) threads.emplace_back(work);
  work();
  // All workers must be done before the failures are read, and before the caller sorts the entries
  // they write to.
  for (std::jthread& t : threads) t.join();
  for (const std::exception_ptr& f : failures) {
    if (f) std::rethrow_exception(f);
  }
}

bool ByPath(const TreeEntry& a, const TreeEntry& b) { return a.Path < b.Path; }

}  // namespace

std::vector<TreeEntry> TreeOf(const std::string& path) { return TreeOf(path, {}); }

std::vector<TreeEntry> TreeOf(const std::string& path,
                              const std::map<std::string, std::string>& known) {
  platform::FileInfo info = platform::Lstat(path);
  std::vector<TreeEntry> out;
  if (info.Regular()) {
    out.push_back(EntryOf(path, "", info));
    return out;
  }
  if (!info.Dir()) throw base::Error(fmt::format("{} is neither a folder nor a file", path));
  std::vector<std::pair<size_t, std::string>> files;
  Walk(path, "", out, files);
  // Files with a known checksum get it here and leave the list, so SumFiles never opens them. The
  // given checksum is taken as it is.
  std::erase_if(files, [&](const std::pair<size_t, std::string>& f) {
    auto it = known.find(out[f.first].Path);
    if (it == known.end()) return false;
    out[f.first].SHA256 = it->second;
    return true;
  });
  SumFiles(out, files);
  std::sort(out.begin(), out.end(), ByPath);
  return out;
}

std::string TreeID(const std::vector<TreeEntry>& entries) {
  std::vector<const TreeEntry*> sorted;
  sorted.reserve(entries.size());
  for (const TreeEntry& e : entries) sorted.push_back(&e);
  // Pointers are sorted, so the caller's list keeps its order. Entries with equal paths stay in
  // the order given, which then counts towards the id.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const TreeEntry* a, const TreeEntry* b) { return a->Path < b->Path; });
  base::Sha256Hasher h;
  std::string line;
  for (const TreeEntry* e : sorted) {
    line.clear();
    // Fields that do not apply are still written: a folder gives `dir 755 0  "bin" ""`, with two
    // spaces around the empty checksum. Changing this format changes every tree id.
    fmt::format_to(std::back_inserter(line), "{} {:o} {} {} {} {}\n", e->Type, e->Mode, e->Size,
                   e->SHA256, base::Quote(e->Path), base::Quote(e->Link));
    h.Update(line);
  }
  return base::Hex(h.Finish());
}

std::vector<TreeEntry> HeldOn(std::string_view package_id, const std::vector<TreeEntry>& entries) {
  if (!package_id.starts_with("windows-")) return entries;
  std::vector<TreeEntry> out = entries;
  for (TreeEntry& e : out) {
    // Only the owner-write bit survives: a file of 0755 becomes 0666, a folder of 0500 becomes
    // 0555. Links keep their mode, and applying the mapping twice gives the same result as once.
    bool writable = (e.Mode & 0200) != 0;
    if (e.Type == "file") e.Mode = writable ? 0666 : 0444;
    if (e.Type == "dir") e.Mode = writable ? 0777 : 0555;
  }
  return out;
}

std::string PackageID(std::string_view file_name, std::string_view version) {
  PackageKind kind = PackageTop(file_name);
  if (!kind.package) return "";
  VersionOfName v = VersionOf(file_name);
  if (!v.ok || v.version != version) return "";
  // For "quav-v1.4.0-windows-amd64-desktop.zip" and "v1.4.0" this leaves
  // "-windows-amd64-desktop.zip", then "windows-amd64-desktop" once dash and ending are gone, and
  // "-app" is added below. Cutting by length relies on the version match just above.
  std::string_view rest = file_name.substr(std::string_view("quav-").size() + version.size());
  if (!rest.starts_with("-")) return "";
  rest.remove_prefix(1);
  for (std::string_view end : {".tar.gz", ".zip", ".exe"}) {
    if (rest.ends_with(end)) rest.remove_suffix(end.size());
  }
  std::string id(rest);
  if (!kind.top.empty()) id += "-app";
  return id;
}

}  // namespace quav::release
