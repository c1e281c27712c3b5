// libFuzzer target of the Accept-Encoding reader: any header, split into fields at line feeds,
// gives an answer without a fault, and the answer does not change when an element that names
// another coding is put in front.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/internal/gzipped/gzipped.h"
#include "base/fuzz_testing.h"
#include "base/http.h"

namespace {

// A request's header holds at most 1 MiB.
constexpr size_t kMaxInput = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  quav::base::http::Header h, prefixed;
  size_t start = 0;
  bool first = true;
  for (;;) {
    size_t nl = text.find('\n', start);
    std::string_view field = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    h.Add("Accept-Encoding", field);
    prefixed.Add("Accept-Encoding", first ? "br;q=1, " + std::string(field) : std::string(field));
    first = false;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  quav::base::FuzzCheck(quav::gzipped::AcceptsGzip(h) == quav::gzipped::AcceptsGzip(prefixed),
                        "another coding in front changed the answer");
  return 0;
}
