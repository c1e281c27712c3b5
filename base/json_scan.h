// The JSON reader's scan of a string's plain bytes, apart so that its tests can hold the wide
// form of this machine beside the portable one. Only base/json.cc, its tests and the readers that
// scan a narrower JSON of their own before the reader (the claude adapter's delta lines) include
// it.
#pragma once

#include <cstddef>

namespace quav::base::json::internal {

// The number of plain bytes at the start of the n bytes at p: printable ASCII other than '"'
// and '\\'. A string's bytes up to the first that is not plain are its text as they stand.
size_t PlainRun(const char* p, size_t n);
// The same, eight bytes at a time on any machine (byte by byte where it is not little-endian);
// PlainRun is this where the machine offers nothing wider.
size_t PlainRunPortable(const char* p, size_t n);

}  // namespace quav::base::json::internal
