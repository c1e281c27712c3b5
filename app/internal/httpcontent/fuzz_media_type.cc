// libFuzzer target of the content sniffer. Any bytes get a non-empty type, the same one every
// time, told from the first bytes only: what follows them changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/internal/httpcontent/media_type.h"
#include "base/fuzz_testing.h"

namespace {

using quav::base::FuzzCheck;
namespace httpcontent = quav::httpcontent;

// Past the sniffing window nothing is read; a little beyond it shows that.
constexpr size_t kMaxInput = 4 * httpcontent::kSniffBytes;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string type = httpcontent::DetectMediaType(bytes);
  FuzzCheck(!type.empty(), "no media type");
  FuzzCheck(httpcontent::DetectMediaType(bytes) == type, "the type changes between calls");
  FuzzCheck(httpcontent::DetectMediaType(bytes.substr(0, httpcontent::kSniffBytes)) == type,
            "bytes past the sniffing window change the type");
  std::string longer(bytes);
  longer += std::string(httpcontent::kSniffBytes, '\0');
  if (bytes.size() >= httpcontent::kSniffBytes) {
    FuzzCheck(httpcontent::DetectMediaType(longer) == type, "appended bytes change the type");
  }
  return 0;
}
