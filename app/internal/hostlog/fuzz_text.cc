// libFuzzer target of the log reader's bulk search for a text filter: for any bytes and any
// lowered ASCII needle it answers what a byte-by-byte search answers, in both its widths.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/internal/hostlog/hostlog.h"
#include "base/ascii.h"
#include "base/fuzz_testing.h"

namespace {

// The reader searches what one read brought, 64 KiB and more; a few reads' worth suffice here.
constexpr size_t kMaxInput = 1 << 18;

size_t Reference(std::string_view s, std::string_view needle) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return i;
    if (i + needle.size() <= s.size() &&
        quav::base::EqualFoldAscii(s.substr(i, needle.size()), needle)) {
      return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > kMaxInput) return 0;
  const size_t len = 1 + data[0] % 12;
  if (size < 1 + len) return 0;
  std::string needle;
  for (size_t i = 0; i < len; ++i) {
    needle.push_back(static_cast<char>(data[1 + i] & 0x7f));
  }
  needle = quav::base::AsciiLower(needle);
  std::string_view s(reinterpret_cast<const char*>(data) + 1 + len, size - 1 - len);
  const size_t want = Reference(s, needle);
  quav::base::FuzzCheck(quav::hostlog::internal::Candidate(s, needle) == want,
                        "the bulk search differs from the byte-by-byte one");
  quav::base::FuzzCheck(quav::hostlog::internal::CandidateNarrow(s, needle) == want,
                        "the narrow bulk search differs from the byte-by-byte one");
  return 0;
}
