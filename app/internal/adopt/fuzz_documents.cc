// libFuzzer target of the take-over's marker reader: any text gives a marker or none, never a
// failure, and a marker read back from the text written for it is the same marker.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "app/internal/adopt/adopt.h"
#include "base/fuzz_testing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quav::adopt::Marker;
  namespace detail = quav::adopt::detail;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<Marker> m = detail::parseMarker(text);
  if (!m) return 0;
  std::optional<Marker> again = detail::parseMarker(detail::markerText(*m));
  quav::base::FuzzCheck(again.has_value(), "a written marker reads back");
  quav::base::FuzzCheck(again->Former.Data == m->Former.Data &&
                            again->Former.Config == m->Former.Config && again->Data == m->Data &&
                            again->At == m->At && again->Removed == m->Removed,
                        "a written marker reads back the same");
  return 0;
}
