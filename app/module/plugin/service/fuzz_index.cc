// Any text as a catalogue's index.json: it is refused with a plain failure or read into offers,
// each of which the service then checks for a manifest with a name.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "app/module/plugin/service/internal.h"
#include "base/fuzz_testing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    quav::plugin::service::Index idx = quav::plugin::service::ParseIndex(text);
    for (const auto& o : idx.Plugins) {
      quav::base::FuzzCheck(o.Manifest == nullptr || o.Manifest->Grants.has_value(),
                            "an offered manifest without its grants list");
    }
  } catch (const std::exception&) {
  }
  return 0;
}
