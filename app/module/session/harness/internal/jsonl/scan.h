// The line scanner and the opening rule that the transcript reads and the follower share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "app/internal/platform/beneath.h"
#include "base/context.h"
#include "base/error.h"

namespace quav::session::harness::jsonl {

inline constexpr int64_t kMaxFileBytes = int64_t{128} << 20;
inline constexpr int64_t kMaxLineBytes = int64_t{16} << 20;  // before the line feed
inline constexpr size_t kBufferBytes = 64 << 10;

// Why a line was not handed over; callers compare these texts exactly.
inline constexpr std::string_view kLineTooLong = "line over 16 MiB";
inline constexpr std::string_view kUnfinished = "unfinished last line";

// A file holds a line that could not be handed over.
inline constexpr base::Sentinel ErrInvalid{"invalid argument"};
// What an operation gives once its context has ended.
using base::ErrCanceled;
using base::ErrDeadlineExceeded;

// Throws the context's error: ErrCanceled when it was cancelled, else ErrDeadlineExceeded.
[[noreturn]] void ThrowContextError(const base::Context& ctx);

// A source of bytes read in order.
class Reader {
 public:
  virtual ~Reader() = default;
  // Up to n bytes; 0 at the end. Throws on a read failure.
  virtual size_t Read(char* buf, size_t n) = 0;
};

// Reads an open file from an offset up to a limit, by position, so that the file's own
// position is never shared.
class SectionReader : public Reader {
 public:
  SectionReader(const platform::File& file, int64_t from, int64_t limit)
      : file_(file), pos_(from), end_(from + limit) {}
  size_t Read(char* buf, size_t n) override;

 private:
  const platform::File& file_;
  int64_t pos_;
  int64_t end_;
};

struct Opened {
  platform::File file;
  platform::FileInfo info;  // read from the open handle
};

// Opens a transcript: `name` resolved inside `folder` (never leading out of it, no final
// link), a regular file ("<name> is not a regular file" otherwise) of at most 128 MiB
// ("<name>: <ErrHistoryTooLarge>", wrapping it, otherwise).
Opened OpenFile(const std::string& folder, std::string_view name);

struct ScanResult {
  int64_t off = 0;  // just past the last line consumed; always a line's end
  std::exception_ptr err;
};

// Line numbers count from 1, blank and over-long lines included. Lines reach `line` without
// their trailing CRs and LFs; blank ones never do. The bytes are valid only during the call.
// A false from `line` stops the scan and the offset given back is that line's start.
using LineAt = std::function<bool(int64_t n, std::string_view b, int64_t start, int64_t end)>;
using GapAt = std::function<void(int64_t n, std::string_view reason, bool closed, int64_t start,
                                 int64_t end)>;
ScanResult ScanAt(Reader& r, const LineAt& line, const GapAt& gap);

using ScanLine = std::function<bool(int64_t n, std::string_view b)>;
using ScanGap = std::function<void(int64_t n, std::string_view reason, bool closed)>;
ScanResult Scan(Reader& r, const ScanLine& line, const ScanGap& gap);

}  // namespace quav::session::harness::jsonl
