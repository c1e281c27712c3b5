// libFuzzer target of the watched-place reader and the watch check: any text reads as a place
// or is refused with settings::Refusal alone, and a place that reads writes as a text that reads
// back as the same place.
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/fuzz_testing.h"
#include "server/pkg/secretarysettings/secretarysettings.h"
#include "server/pkg/settings/settings.h"

namespace {

namespace ss = quav::secretarysettings;
using quav::base::FuzzCheck;

// A setting's value comes in a request body of at most 1 MiB.
constexpr size_t kMaxInput = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    ss::Place p = ss::ParsePlace(text);
    FuzzCheck(!p.Chat.empty() && p.Topic >= 0, "a place names a chat");
    std::string back = p.Topic ? fmt::format("{}:{}", p.Chat, p.Topic) : p.Chat;
    FuzzCheck(ss::ParsePlace(back) == p, "a place reads back as itself");
  } catch (const quav::settings::Refusal&) {
  }
  // The same text as a watch list, one entry a line, through the field's check.
  static const auto fields = ss::Shared();
  for (const auto& f : fields) {
    if (f.Key != "watch" && f.Key != "hand_rules") continue;
    quav::settings::Resolved nothing;
    try {
      quav::settings::Validate(f, quav::settings::Parse(f, text), nothing);
    } catch (const quav::base::Error&) {
    }
  }
  return 0;
}
