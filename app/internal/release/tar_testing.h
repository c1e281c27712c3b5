// Tests of the tar readers: archives laid down block by block, so that a test can damage one
// block (a header's checksum, a header turned into zeros) the way a bad disk or a cut download
// would, and the gzip stream of such bytes.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <cstring>
#include <string>
#include <string_view>

namespace quav::release::testing {

inline constexpr size_t kTarBlock = 512;
// Where a ustar header keeps its checksum: six octal digits, a NUL and a space.
inline constexpr size_t kTarChecksum = 148;

// One member in ustar form: its header (checksum made) and its data padded to whole blocks.
// type: '0' a file, '5' a folder, '2' a symbolic link to `link`.
inline std::string TarMember(std::string_view name, std::string_view data, unsigned mode = 0644,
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
  octal(124, 12, type == '0' ? data.size() : 0);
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
  std::string out(h, sizeof h);
  if (type == '0') {
    out.append(data);
    out.append((kTarBlock - data.size() % kTarBlock) % kTarBlock, '\0');
  }
  return out;
}

// The two zero blocks that end an archive.
inline std::string TarEnd() { return std::string(2 * kTarBlock, '\0'); }

// The bytes as one gzip stream.
inline std::string Gzip(std::string_view bytes) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_raw(a);
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* self, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(self)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  struct archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, "data");
  archive_entry_set_filetype(e, AE_IFREG);
  archive_write_header(a, e);
  archive_write_data(a, bytes.data(), bytes.size());
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace quav::release::testing
