// libFuzzer target of the contract header reader: any header fields give a generation of 0 or
// more and never a failure; the names' case does not matter; a generation read writes as a
// header that reads as the same; after Set the headers announce ours alone. Each input line is
// one field, its name before the first ':' and its value after it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "base/fuzz_testing.h"
#include "base/http.h"
#include "server/pkg/contract/contract.h"

namespace {

using quav::base::FuzzCheck;

// libcurl hands over a header line of at most 100 KiB.
constexpr size_t kMaxInput = 100 << 10;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  quav::base::http::Header header;
  quav::base::http::Header lower;
  while (!text.empty()) {
    std::string_view line = text.substr(0, text.find('\n'));
    text.remove_prefix(std::min(text.size(), line.size() + 1));
    size_t colon = line.find(':');
    std::string_view name = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
    header.Add(name, value);
    lower.Add(quav::base::AsciiLower(name), value);
  }
  const int64_t generation = quav::contract::Of(header);
  FuzzCheck(generation >= 0, "a negative generation");
  FuzzCheck(quav::contract::Of(lower) == generation, "the names' case changed the generation");
  if (generation > 0) {
    quav::base::http::Header again;
    again.Add(quav::contract::kHeader, std::to_string(generation));
    FuzzCheck(quav::contract::Of(again) == generation, "a generation does not read back");
  }
  quav::contract::Set(header);
  FuzzCheck(quav::contract::Of(header) == quav::contract::kGeneration, "Set was not read back");
  FuzzCheck(header.Values(quav::contract::kHeader).size() == 1 &&
                header.Values(quav::contract::kLegacyHeader).size() == 1,
            "Set left other values");
  return 0;
}
