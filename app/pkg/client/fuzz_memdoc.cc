// libFuzzer target of the memory document reader: any text either splits into parts or fails
// with a base::Error; every part that holds memories is within the byte bound (a document
// without memories is its frame, whatever its size), and every part, read again, is one part
// equal to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/pkg/client/memdoc.h"
#include "base/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace client = quav::client;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  try {
    parts = client::ImportParts(text);
  } catch (const quav::base::Error&) {
    return 0;
  }
  if (parts.empty()) std::abort();
  for (const std::string& part : parts) {
    if (part.size() > client::kPartBytes && !part.ends_with(R"("memories":[]})")) std::abort();
    std::vector<std::string> again = client::ImportParts(part);
    if (again.size() != 1 || again[0] != part) std::abort();
  }
  return 0;
}
