// The byte streams the WAV reader takes: an interface of one read, with one reader over bytes in
// memory and one over a descriptor (a file or a pipe).
#pragma once

#include <cstddef>
#include <string_view>

namespace quav::speech::wav {

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads at most n bytes into buf; answers how many, 0 only at the end of the stream (or for
  // n of 0). Throws base::Error when the stream fails.
  virtual size_t Read(char* buf, size_t n) = 0;
};

// Bytes in memory, which must outlive the reader.
class SpanReader final : public ByteReader {
 public:
  explicit SpanReader(std::string_view bytes) : rest_(bytes) {}
  size_t Read(char* buf, size_t n) override;

 private:
  std::string_view rest_;  // what is not read yet
};

// A descriptor the caller owns and keeps open while the reader is used; reads go on after
// EINTR. A failed read throws base::ErrnoError "read: <strerror>".
class FdReader final : public ByteReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  size_t Read(char* buf, size_t n) override;

 private:
  int fd_;
};

}  // namespace quav::speech::wav
