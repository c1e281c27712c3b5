/*
 * Opens history files and cuts a stream of bytes into numbered lines in one forward pass. ScanAt
 * fills a fixed buffer from the Reader, looks for line feeds and gathers a line in a string only
 * when it spans reads; Scan is the same pass without the offsets. Lines go to one callback and
 * those that cannot be handed over to the other, while the returned offset advances only past a
 * finished line, so that a later read can resume there.
 */
#include "app/module/session/harness/internal/jsonl/scan.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "app/module/session/harness/harness.h"
#include "base/utf8.h"

namespace quav::session::harness::jsonl {

namespace {

// Trailing CRs and LFs off.
std::string_view TrimEnd(std::string_view b) {
  while (!b.empty() && (b.back() == '\n' || b.back() == '\r')) b.remove_suffix(1);
  return b;
}

bool Blank(std::string_view b) {
  // Records begin with a printable ASCII byte; only the rest needs the full test.
  if (b.empty()) return true;
  // For a first byte such as '{' the answer is known at once; a byte of 0x80 or more may begin a
  // Unicode space and needs the full test.
  unsigned char c = static_cast<unsigned char>(b[0]);
  if (c > ' ' && c < 0x80) return false;
  return base::TrimUnicodeSpace(b).empty();
}

}  // namespace

void ThrowContextError(const base::Context& ctx) { throw base::ContextError(ctx); }

size_t SectionReader::Read(char* buf, size_t n) {
  if (pos_ >= end_) return 0;
  n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), end_ - pos_));
  size_t got = file_.ReadAt(buf, n, pos_);
  pos_ += static_cast<int64_t>(got);
  return got;
}

Opened OpenFile(const std::string& folder, std::string_view name) {
  platform::Root root(folder);
  // The name is judged before it is opened, so a FIFO or a folder is refused without being opened.
  platform::FileInfo info = root.Lstat(name);
  if (!info.Regular()) {
    throw base::Error(platform::ErrNotRegular, fmt::format("{} is not a regular file", name));
  }
  if (info.size > kMaxFileBytes) {
    throw base::Error(ErrHistoryTooLarge, fmt::format("{}: {}", name, ErrHistoryTooLarge.text));
  }
  Opened o;
  o.file = root.Open(name);
  o.info = o.file.info();
  return o;
}

ScanResult ScanAt(Reader& r, const LineAt& line, const GapAt& gap) {
  // The most bytes a line may take with its line feed.
  constexpr int64_t kMaxWithFeed = kMaxLineBytes + 1;
  std::unique_ptr<char[]> buf(new char[kBufferBytes]);
  size_t pos = 0;
  size_t lim = 0;
  ScanResult out;
  int64_t n = 1;
  int64_t start = 0;     // of the line being read
  int64_t gathered = 0;  // bytes of it so far, kept in `acc` unless it is over-long
  bool over = false;
  std::string acc;
  for (;;) {
    if (pos == lim) {
      size_t got;
      try {
        got = r.Read(buf.get(), kBufferBytes);
      } catch (...) {
        // The failure is returned and not thrown, so the caller keeps the offset of the last
        // finished line along with it.
        out.err = std::current_exception();
        return out;
      }
      if (got == 0) break;
      pos = 0;
      lim = got;
    }
    const char* at = buf.get() + pos;
    const size_t avail = lim - pos;
    const char* nl = static_cast<const char*>(std::memchr(at, '\n', avail));
    if (nl == nullptr) {
      gathered += static_cast<int64_t>(avail);
      // Once a line is too long its bytes are only counted, so acc never holds more than 16 MiB
      // and one byte.
      if (!over && gathered > kMaxWithFeed) {
        over = true;
        std::string().swap(acc);
      }
      if (!over) acc.append(at, avail);
      pos = lim;
      continue;
    }
    const size_t piece = static_cast<size_t>(nl - at) + 1;
    gathered += static_cast<int64_t>(piece);
    pos += piece;
    const int64_t end = start + gathered;
    if (!over && gathered > kMaxWithFeed) over = true;
    if (over) {
      gap(n, kLineTooLong, true, start, end);
    } else {
      std::string_view b;
      if (acc.empty()) {
        // A line that lies whole in the buffer is handed over in place, without a copy.
        b = std::string_view(at, piece);
      } else {
        acc.append(at, piece);
        b = acc;
      }
      b = TrimEnd(b);
      if (!Blank(b) && !line(n, b, start, end)) {
        out.off = start;
        return out;
      }
    }
    out.off = end;
    ++n;
    start = end;
    gathered = 0;
    over = false;
    if (acc.size() > kBufferBytes) {
      std::string().swap(acc);  // a long line's room is not kept for the short ones after it
    } else {
      acc.clear();
    }
  }
  if (gathered > 0) {
    // Without a line feed the extra byte is not granted: 16 MiB and one byte pass the check in the
    // loop, but are over-long here.
    if (over || gathered > kMaxLineBytes) {
      gap(n, kLineTooLong, false, start, start + gathered);
    } else if (!Blank(acc)) {
      gap(n, kUnfinished, false, start, start + gathered);
    }
  }
  return out;
}

ScanResult Scan(Reader& r, const ScanLine& line, const ScanGap& gap) {
  return ScanAt(
      r, [&](int64_t n, std::string_view b, int64_t, int64_t) { return line(n, b); },
      [&](int64_t n, std::string_view reason, bool closed, int64_t, int64_t) {
        gap(n, reason, closed);
      });
}

}  // namespace quav::session::harness::jsonl
