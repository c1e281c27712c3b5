// Tests of the tar readers: archives laid down block by block, so that a test can damage one
// block (a header's checksum, a header turned into zeros) the way a bad disk or a cut download
// would, and the gzip stream of such bytes, made at once or, for an archive too large to hold, as
// it is written.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace quav::release::testing {

inline constexpr size_t kTarBlock = 512;
// Where a ustar header keeps its checksum: six octal digits, a NUL and a space.
inline constexpr size_t kTarChecksum = 148;

// A member's ustar header, its checksum made, for `size` bytes of data.
// type: '0' a file, '5' a folder, '2' a symbolic link to `link`.
inline std::string TarHeader(std::string_view name, size_t size, unsigned mode = 0644,
                             char type = '0', std::string_view link = "") {
  char h[kTarBlock] = {};
  auto octal = [&](size_t at, size_t width, unsigned long long v) {
    const std::string digits = fmt::format("{:0{}o}", v, width - 1);
    std::memcpy(h + at, digits.data(), width - 1);
  };
  std::memcpy(h, name.data(), std::min<size_t>(name.size(), 100));
  octal(100, 8, mode);
  octal(108, 8, 0);
  octal(116, 8, 0);
  octal(124, 12, size);
  octal(136, 12, 0);
  h[156] = type;
  std::memcpy(h + 157, link.data(), std::min<size_t>(link.size(), 100));
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  std::memset(h + kTarChecksum, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  octal(kTarChecksum, 7, sum);
  h[kTarChecksum + 7] = ' ';
  return std::string(h, sizeof h);
}

// The zeros that pad `size` bytes of a member's data to whole blocks.
inline std::string TarPadding(size_t size) {
  return std::string((kTarBlock - size % kTarBlock) % kTarBlock, '\0');
}

// One member in ustar form: its header and its data padded to whole blocks. type as TarHeader's;
// only a file has data.
inline std::string TarMember(std::string_view name, std::string_view data, unsigned mode = 0644,
                             char type = '0', std::string_view link = "") {
  std::string out = TarHeader(name, type == '0' ? data.size() : 0, mode, type, link);
  if (type == '0') {
    out.append(data);
    out.append(TarPadding(data.size()));
  }
  return out;
}

// The two zero blocks that end an archive.
inline std::string TarEnd() { return std::string(2 * kTarBlock, '\0'); }

// One gzip stream of the bytes written to it, compressed as they come: an archive larger than a
// test should hold is written piece by piece. level: zlib's, 0 for stored blocks (as zlib lays
// down bytes that do not compress), which hold the bytes as they are; -1 for its default.
class GzipWriter {
 public:
  explicit GzipWriter(int level = -1) : a_(archive_write_new()) {
    archive_write_add_filter_gzip(a_);
    if (level >= 0) {
      archive_write_set_filter_option(a_, "gzip", "compression-level",
                                      std::to_string(level).c_str());
    }
    archive_write_set_format_raw(a_);
    archive_write_set_bytes_in_last_block(a_, 1);
    archive_write_open(
        a_, &out_, nullptr,
        [](struct archive*, void* self, const void* buf, size_t n) -> la_ssize_t {
          static_cast<std::string*>(self)->append(static_cast<const char*>(buf), n);
          return static_cast<la_ssize_t>(n);
        },
        nullptr);
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, "data");
    archive_entry_set_filetype(e, AE_IFREG);
    archive_write_header(a_, e);
    archive_entry_free(e);
  }
  ~GzipWriter() { archive_write_free(a_); }
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  void Write(std::string_view bytes) { archive_write_data(a_, bytes.data(), bytes.size()); }
  // The stream, ended.
  std::string Finish() {
    archive_write_close(a_);
    return std::move(out_);
  }

 private:
  struct archive* a_;
  std::string out_;
};

// The bytes as one gzip stream, at the level.
inline std::string Gzip(std::string_view bytes, int level = -1) {
  GzipWriter gz(level);
  gz.Write(bytes);
  return gz.Finish();
}

}  // namespace quav::release::testing
