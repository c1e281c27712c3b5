/*
 * Reads transcripts in two directions. Each and Activity push an opened file forward through Scan,
 * while Edges takes the first line and then walks blocks backward from the end by offset. The
 * finders give paths relative to a root, and Paths remembers them under a mutex but looks at the
 * disk again before trusting one. A callback that returns false ends the reading early without
 * that being a failure, whereas an ended context is thrown as its own error.
 */
#include "app/module/session/harness/internal/jsonl/jsonl.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "app/module/session/harness/capability.h"
#include "base/error.h"
#include "base/file.h"
#include "base/path.h"
#include "base/utf8.h"

namespace quav::session::harness::jsonl {

namespace {

std::string_view TrimEnd(std::string_view b, bool feeds) {
  while (!b.empty() && (b.back() == '\r' || (feeds && b.back() == '\n'))) b.remove_suffix(1);
  return b;
}

[[noreturn]] void NotFound(std::string_view what) {
  throw base::ErrnoError(std::string(what), ENOENT);
}

// Reads exactly n bytes at the offset; false when the file ended first.
bool ReadFull(const platform::File& f, char* buf, size_t n, int64_t off) {
  // ReadAt may give fewer bytes than asked, so buffer, count and offset move on together until n
  // is used up.
  while (n > 0) {
    size_t got = f.ReadAt(buf, n, off);
    if (got == 0) return false;
    buf += got;
    n -= got;
    off += static_cast<int64_t>(got);
  }
  return true;
}

// The first line: none when it is over 16 MiB before its line feed.
std::optional<std::string> FirstLine(const platform::File& f) {
  std::string line;
  std::string block(kBufferBytes, '\0');
  int64_t off = 0;
  for (;;) {
    size_t got = f.ReadAt(block.data(), block.size(), off);
    // At the end of the file the bytes gathered so far are the line, even with no line feed after
    // them.
    if (got == 0) break;
    std::string_view b(block.data(), got);
    size_t nl = b.find('\n');
    // Without a line feed nl is npos and the whole block is taken, so a long line grows block by
    // block until the limit check below gives up.
    line.append(b.substr(0, nl));
    if (static_cast<int64_t>(line.size()) > kMaxLineBytes) return std::nullopt;
    if (nl != std::string_view::npos) break;
    off += static_cast<int64_t>(got);
  }
  line.resize(TrimEnd(line, true).size());
  return line;
}

// Hands over, newest first, the lines lying wholly within the last budget bytes.
void WalkBack(const base::Context& ctx, const platform::File& f, int64_t size, int64_t budget,
              const BytesFunc& line) {
  // One byte more than the budget is looked at, to learn whether the line at the window's edge is
  // whole. With size 100 and budget 40 the floor is 59: a line feed at byte 59 proves that a line
  // starts at 60, just inside the last 40 bytes.
  const int64_t floor = std::max<int64_t>(0, size - budget - 1);
  std::string block(static_cast<size_t>(std::min<int64_t>(size - floor, kBufferBytes)), '\0');
  std::string crossing;
  int64_t next = size;  // the line feed found just before (in file order: just after), or the end
  // Hands over [from, next); false stops the walk.
  auto hand = [&](int64_t from, int64_t block_start, int64_t block_end) -> bool {
    const int64_t len = next - from;
    // An over-long line is passed over without a report, and the walk goes on to older ones.
    if (len > kMaxLineBytes) return true;
    std::string_view b;
    // A line inside the current block is viewed in place. The view holds only during the callback,
    // since the next round overwrites the block.
    if (from >= block_start && next <= block_end) {
      b = std::string_view(block.data() + (from - block_start), static_cast<size_t>(len));
    } else {
      // The line runs on into a later part of the file whose block is already overwritten, so all
      // of it is read again by offset.
      crossing.resize(static_cast<size_t>(len));
      if (!ReadFull(f, crossing.data(), crossing.size(), from)) return false;
      b = crossing;
    }
    b = TrimEnd(b, false);
    if (b.empty() || base::TrimUnicodeSpace(b).empty()) return true;
    return line(b);
  };
  // The bytes of [block_start, block_end) are in `block`.
  int64_t block_start = size;
  int64_t block_end = size;
  while (block_start > floor) {
    // Checked once a block, so an ended context is noticed between reads and not between lines.
    if (ctx.Done()) ThrowContextError(ctx);
    block_end = block_start;
    block_start = std::max(floor, block_end - static_cast<int64_t>(block.size()));
    const size_t n = static_cast<size_t>(block_end - block_start);
    if (!ReadFull(f, block.data(), n, block_start)) return;  // the file shrank
    // Counts from n - 1 down to 0; testing before the decrement keeps the unsigned index from
    // wrapping.
    for (size_t i = n; i-- > 0;) {
      if (block[i] != '\n') continue;
      const int64_t l = block_start + static_cast<int64_t>(i);
      // hand takes `next` as the line's end, so it must run before `next` moves. For "ab\ncd\n"
      // the feed at 5 gives an empty piece, the feed at 2 gives bytes 3 to 4, "cd", and the call
      // after the loop gives "ab".
      if (!hand(l + 1, block_start, block_end)) return;
      next = l;
    }
  }
  // No line feed precedes the file's first line, so it is handed over here. The budget test
  // matters when budget is size - 1: floor is 0 then too, but byte 0 lies outside the window.
  if (floor == 0 && budget >= size) hand(0, block_start, block_end);
}

}  // namespace

FileReader::FileReader(Opened opened) : opened_(std::move(opened)) {}

size_t FileReader::Read(char* buf, size_t n) {
  // Once the allowance is used up this returns 0, which looks to the scanner like the end of the
  // file.
  if (left_ <= 0) return 0;
  n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), left_));
  size_t got = opened_.file.Read(buf, n);
  left_ -= static_cast<int64_t>(got);
  return got;
}

std::unique_ptr<FileReader> Open(const std::string& folder, std::string_view name) {
  return std::make_unique<FileReader>(OpenFile(folder, name));
}

void Each(Reader& r, const LineFunc& line, const GapFunc& gap) {
  ScanResult res = Scan(r, line, [&](int64_t n, std::string_view reason, bool) { gap(n, reason); });
  // Scan returns a read failure in its result, so the lines before it have already reached the
  // callback.
  if (res.err) std::rethrow_exception(res.err);
}

void Activity(const base::Context& ctx, const std::string& folder, std::string_view name,
              const BytesFunc& line) {
  std::unique_ptr<FileReader> r = Open(folder, name);
  bool malformed = false;
  ScanResult res = Scan(
      *r,
      [&](int64_t, std::string_view b) {
        // Ends the scan the same way as a callback's stop; the check after the scan tells the two
        // apart.
        if (ctx.Done()) return false;
        return line(b);
      },
      [&](int64_t, std::string_view reason, bool) {
        if (reason != kUnfinished) malformed = true;
      });
  // The order ranks the failures: ended context, then read failure, then over-long line. An
  // over-long line met before the callback stopped the scan still throws.
  if (ctx.Done()) ThrowContextError(ctx);
  if (res.err) std::rethrow_exception(res.err);
  if (malformed) throw base::Error(ErrInvalid);
}

std::optional<std::string> Edges(const base::Context& ctx, const std::string& folder,
                                 std::string_view name, int64_t budget, const BytesFunc& line) {
  platform::Root root(folder);
  platform::FileInfo info = root.Lstat(name);
  if (!info.Regular()) {
    throw base::Error(platform::ErrNotRegular, fmt::format("{} is not a regular file", name));
  }
  platform::File f = root.Open(name);
  std::optional<std::string> first = FirstLine(f);
  // The size is the one seen before opening, so bytes appended since are not walked. A budget
  // covering the whole file hands the first line to the callback as well as returning it.
  if (info.size > 0 && budget > 0) WalkBack(ctx, f, info.size, budget, line);
  return first;
}

std::string FindFolderFile(const base::Context& ctx, const std::string& root, std::string_view sub,
                           std::string_view file) {
  const std::string dir = base::JoinPath(root, sub);
  // A missing folder already throws from platform::Lstat; something there that is not a folder
  // falls through to NotFound.
  if (platform::Lstat(dir).Dir()) {
    for (const std::string& entry : base::ListDir(dir)) {
      if (ctx.Done()) ThrowContextError(ctx);
      std::optional<platform::FileInfo> e = Lstat(dir, entry);
      if (!e || !e->Dir()) continue;
      std::string rel = base::JoinPath({sub, entry, file});
      std::optional<platform::FileInfo> f = Lstat(root, rel);
      if (f && f->Regular()) return rel;
    }
  }
  NotFound(fmt::format("find {} below {}", file, dir));
}

namespace {

// Depth first in name order, links not followed. Sets `found` (relative to root) and stops.
bool WalkFind(const base::Context& ctx, const std::string& root, const std::string& rel,
              const std::function<bool(std::string_view)>& test, std::string& found) {
  std::vector<std::string> names;
  try {
    names = base::ListDir(base::JoinPath(root, rel));
  } catch (const base::Error& e) {
    // The agent may remove folders during the walk, so one that has vanished counts as empty;
    // other failures end the search.
    if (platform::IsNotFound(e)) return false;
    throw;
  }
  for (const std::string& name : names) {
    if (ctx.Done()) ThrowContextError(ctx);
    const std::string child = base::JoinPath(rel, name);
    platform::FileInfo info;
    try {
      info = platform::Lstat(base::JoinPath(root, child));
    } catch (const base::Error& e) {
      if (platform::IsNotFound(e)) continue;
      throw;
    }
    if (info.Dir()) {
      if (WalkFind(ctx, root, child, test, found)) return true;
    } else if (info.Regular() && test(name)) {
      found = child;
      return true;
    }
  }
  return false;
}

}  // namespace

std::string FindActivityFile(const base::Context& ctx, const std::string& root,
                             const std::vector<std::string>& folders,
                             const std::function<bool(std::string_view base)>& test) {
  for (const std::string& folder : folders) {
    if (ctx.Done()) ThrowContextError(ctx);
    // Lstat gives none on any base::Error, so a starting folder that cannot be looked at is
    // skipped, unlike failures deeper in the walk.
    std::optional<platform::FileInfo> start = Lstat(root, folder);
    if (!start) continue;
    std::string found;
    if (start->Dir()) {
      if (WalkFind(ctx, root, folder, test, found)) return found;
    } else if (start->Regular() && test(base::BasePath(folder))) {
      return folder;
    }
  }
  NotFound(fmt::format("find a file below {}", root));
}

std::string Paths::Find(const std::string& root, std::string_view id,
                        const std::function<std::string()>& lookup) {
  std::string key = root;
  // The NUL keeps root and id apart: without it "a" with "bc" and "ab" with "c" would share a key.
  key += '\0';
  key += id;
  std::optional<std::string> cached;
  {
    std::lock_guard lock(mu_);
    // Copied out, because another thread may erase the entry once the lock is released.
    if (auto it = found_.find(key); it != found_.end()) cached = it->second;
  }
  if (cached) {
    std::optional<platform::FileInfo> info = Lstat(root, *cached);
    if (info && info->Regular()) return *cached;
  }
  std::string rel;
  try {
    // Runs unlocked, so two threads missing the same key may both search; the later one's result
    // stays.
    rel = lookup();
  } catch (...) {
    std::lock_guard lock(mu_);
    found_.erase(key);
    throw;
  }
  std::lock_guard lock(mu_);
  // Makes room only for a new key, by dropping the smallest key in map order, not the oldest
  // entry.
  if (found_.size() >= max_ && found_.count(key) == 0) found_.erase(found_.begin());
  found_[key] = rel;
  return rel;
}

Paths& TranscriptPaths() {
  // Never deleted, so it stays usable while other statics are destroyed at exit.
  static auto* paths = new Paths(256);
  return *paths;
}

std::optional<platform::FileInfo> Lstat(const std::string& folder, std::string_view name) {
  try {
    return platform::Lstat(base::JoinPath(folder, name));
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

bool Unchanged(const std::optional<platform::FileInfo>& a,
               const std::optional<platform::FileInfo>& b) {
  // Two missing looks are equal; a file that appeared or vanished between them is a change.
  if (!a || !b) return !a && !b;
  return a->SameFile(*b) && a->mode == b->mode && a->size == b->size && a->mtime_ns == b->mtime_ns;
}

std::string ConversationFolder(const ActivitySpec& spec, std::string_view missing,
                               const std::function<std::string()>& folder) {
  const std::string& id = spec.Conversation;
  // Checked before `folder` is called, so a refused id never gets that far.
  if (id.empty() || id.find_first_of("/\\") != std::string::npos) {
    throw base::ErrnoError(fmt::format("{} \"{}\"", missing, id), ENOENT);
  }
  std::string dir = folder();
  if (!base::IsAbsPath(dir) && !spec.Directory.empty()) dir = base::JoinPath(spec.Directory, dir);
  return dir;
}

}  // namespace quav::session::harness::jsonl
