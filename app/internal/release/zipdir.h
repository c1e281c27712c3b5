// The central directory of a zip archive, read for what libarchive does not hand out: the
// system each entry was made on and its external attributes, which carry the entry's kind and
// permission bits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quav::release {

struct ZipRecord {
  std::string name;
  uint8_t made_by = 0;  // the high byte of "version made by": 3 Unix, 19 macOS, 0 MS-DOS ...
  uint32_t external = 0;
  uint64_t uncompressed = 0;
  uint64_t offset = 0;  // of the entry's local header
};

// The records of the central directory in the order of their local headers (the order in which
// libarchive hands the entries out). Throws base::Error for an archive whose directory cannot be
// found or read; every length is checked against the bytes.
std::vector<ZipRecord> ReadZipDirectory(std::string_view zip);

}  // namespace quav::release
