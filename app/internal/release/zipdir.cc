/*
 * Reads a zip archive from its tail: it finds the end record, takes the directory's count, size
 * and offset from there or from the zip64 record, then walks the central records and sorts them by
 * local header offset. Each length is compared with the bytes that remain before it is used, and a
 * failed check throws through Bad.
 */
#include "app/internal/release/zipdir.h"

#include <algorithm>

#include "base/error.h"

namespace quav::release {
namespace {

// Reads n bytes, at most 8, lowest first: 50 4b 05 06 gives 0x06054b50. It checks no bounds, so
// callers must have proved that at + n fits.
uint64_t Le(std::string_view b, size_t at, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
  return v;
}

[[noreturn]] void Bad(const char* why) { throw base::Error(std::string("zip: ") + why); }

constexpr uint32_t kEnd = 0x06054b50, kEnd64 = 0x06064b50, kLocator64 = 0x07064b50,
                   kCentral = 0x02014b50;

}  // namespace

std::vector<ZipRecord> ReadZipDirectory(std::string_view zip) {
  // The end record: 22 bytes and a comment of at most 65535, at the very end.
  if (zip.size() < 22) Bad("no end of central directory");
  size_t end = std::string_view::npos;
  size_t lowest = zip.size() >= 22 + 65535 ? zip.size() - 22 - 65535 : 0;
  for (size_t at = zip.size() - 22 + 1; at-- > lowest;) {
    // The signature alone may also occur inside the comment; the comment length must lead exactly
    // to the end of the archive as well.
    if (Le(zip, at, 4) == kEnd && at + 22 + Le(zip, at + 20, 2) == zip.size()) {
      end = at;
      break;
    }
  }
  if (end == std::string_view::npos) Bad("no end of central directory");
  uint64_t count = Le(zip, end + 10, 2), size = Le(zip, end + 12, 4), offset = Le(zip, end + 16, 4);
  if (count == 0xFFFF || size == 0xFFFFFFFF || offset == 0xFFFFFFFF) {
    if (end < 20 || Le(zip, end - 20, 4) != kLocator64) Bad("no zip64 end of central directory");
    uint64_t at = Le(zip, end - 20 + 8, 8);
    // The order matters: zip.size() - at is unsigned and would wrap if at were larger.
    if (at > zip.size() || zip.size() - at < 56 || Le(zip, at, 4) != kEnd64) {
      Bad("no zip64 end of central directory");
    }
    count = Le(zip, at + 32, 8);
    size = Le(zip, at + 40, 8);
    offset = Le(zip, at + 48, 8);
  }
  if (offset > zip.size() || size > zip.size() - offset) Bad("the central directory is cut");
  // Every record takes 46 bytes at least: a count beyond that is a lie, not a size to reserve.
  if (count > size / 46) Bad("the central directory is cut");
  std::vector<ZipRecord> out;
  out.reserve(count);
  std::string_view dir = zip.substr(offset, size);
  size_t at = 0;
  for (uint64_t i = 0; i < count; ++i) {
    // at never passes dir.size(), since it moves only by lengths checked below, so the subtraction
    // cannot wrap.
    if (dir.size() - at < 46 || Le(dir, at, 4) != kCentral) Bad("the central directory is cut");
    size_t name_len = Le(dir, at + 28, 2), extra_len = Le(dir, at + 30, 2),
           comment_len = Le(dir, at + 32, 2);
    if (dir.size() - at - 46 < name_len + extra_len + comment_len) {
      Bad("the central directory is cut");
    }
    ZipRecord r;
    r.made_by = static_cast<uint8_t>(Le(dir, at + 5, 1));
    r.external = static_cast<uint32_t>(Le(dir, at + 38, 4));
    r.uncompressed = Le(dir, at + 24, 4);
    uint64_t compressed = Le(dir, at + 20, 4);
    r.offset = Le(dir, at + 42, 4);
    r.name = std::string(dir.substr(at + 46, name_len));
    // The zip64 extra gives, in order, the sizes and the offset that read all ones above.
    std::string_view extra = dir.substr(at + 46 + name_len, extra_len);
    for (size_t e = 0; extra.size() - e >= 4;) {
      size_t id = Le(extra, e, 2), len = Le(extra, e + 2, 2);
      // An extra field that overruns ends the search quietly; the record keeps what was read so
      // far.
      if (extra.size() - e - 4 < len) break;
      if (id == 0x0001) {
        std::string_view f = extra.substr(e + 4, len);
        size_t k = 0;
        // k moves only for values that were all ones. If only the offset was, it sits at byte 0 of
        // the field; if both sizes were too, at byte 16. That is why compressed is taken although
        // it is not kept.
        auto take = [&](uint64_t& v) {
          if (v != 0xFFFFFFFF) return;
          if (f.size() - k < 8) Bad("a zip64 field is cut");
          v = Le(f, k, 8);
          k += 8;
        };
        take(r.uncompressed);
        take(compressed);
        take(r.offset);
      }
      e += 4 + len;
    }
    out.push_back(std::move(r));
    at += 46 + name_len + extra_len + comment_len;
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const ZipRecord& a, const ZipRecord& b) { return a.offset < b.offset; });
  return out;
}

}  // namespace quav::release
