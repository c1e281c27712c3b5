/*
 * Feeds the WAV reader from memory or from a file descriptor; both may return fewer bytes than
 * asked, and 0 at the end.
 */
#include "app/module/speech/internal/wav/reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/error.h"

namespace quav::speech::wav {

size_t SpanReader::Read(char* buf, size_t n) {
  size_t got = std::min(n, rest_.size());
  // An empty view may hold a null pointer, which memcpy must not be given.
  if (got > 0) std::memcpy(buf, rest_.data(), got);
  rest_.remove_prefix(got);
  return got;
}

size_t FdReader::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) throw base::ErrnoError("read", errno);
  }
}

}  // namespace quav::speech::wav
