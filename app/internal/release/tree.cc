#include "app/internal/release/tree.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "app/internal/platform/beneath.h"
#include "app/internal/release/package.h"
#include "base/error.h"
#include "base/file.h"
#include "base/quote.h"
#include "base/random.h"
#include "base/sha256.h"

namespace quav::release {

void ModeForm::Read(base::record_json::In& in, uint32_t& v, std::string_view path) {
  int64_t n = 0;
  base::record_json::Codec<int64_t>::Read(in, n, path);
  if (n < 0 || n > UINT32_MAX) {
    throw base::record_json::KindMismatch(
        fmt::format("json: {} must be {}, not {}", path.empty() ? "the record" : path, kWant, n));
  }
  v = static_cast<uint32_t>(n);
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

void Walk(const std::string& dir, const std::string& rel, std::vector<TreeEntry>& out) {
  for (const std::string& name : base::ListDir(dir)) {
    std::string full = dir + "/" + name;
    std::string path = rel.empty() ? name : rel + "/" + name;
    platform::FileInfo info = platform::Lstat(full);
    out.push_back(EntryOf(full, path, info));
    if (info.Dir()) Walk(full, path, out);
  }
}

bool ByPath(const TreeEntry& a, const TreeEntry& b) { return a.Path < b.Path; }

}  // namespace

std::vector<TreeEntry> TreeOf(const std::string& path) {
  platform::FileInfo info = platform::Lstat(path);
  std::vector<TreeEntry> out;
  if (info.Regular()) {
    out.push_back(EntryOf(path, "", info));
    return out;
  }
  if (!info.Dir()) throw base::Error(fmt::format("{} is neither a folder nor a file", path));
  Walk(path, "", out);
  std::sort(out.begin(), out.end(), ByPath);
  return out;
}

std::string TreeID(const std::vector<TreeEntry>& entries) {
  std::vector<const TreeEntry*> sorted;
  sorted.reserve(entries.size());
  for (const TreeEntry& e : entries) sorted.push_back(&e);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const TreeEntry* a, const TreeEntry* b) { return a->Path < b->Path; });
  base::Sha256Hasher h;
  std::string line;
  for (const TreeEntry* e : sorted) {
    line.clear();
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
