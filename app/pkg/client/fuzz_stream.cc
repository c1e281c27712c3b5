// libFuzzer target of the event-stream line reader: any bytes, cut into pieces anywhere, give the
// same data lines as when read whole, without a fault, each no longer than its piece of input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/pkg/client/stream.h"
#include "base/fuzz_testing.h"

namespace {

using Calls = std::vector<std::pair<std::string, std::string>>;

// The first byte says where the input is cut.
Calls Read(std::string_view text, size_t step) {
  Calls calls;
  quav::client::EventLines lines(
      [&](std::string_view event, std::string_view data) { calls.emplace_back(event, data); });
  while (!text.empty()) {
    size_t n = step == 0 ? text.size() : std::min(step, text.size());
    if (!lines.Feed(text.substr(0, n))) return calls;
    text.remove_prefix(n);
  }
  lines.Finish();
  return calls;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1 << 20)) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  Calls whole = Read(text, 0);
  Calls cut = Read(text, data[0] % 17 + 1);
  quav::base::FuzzCheck(whole == cut, "the lines depend on where the body was cut");
  for (const auto& [event, line] : whole) {
    quav::base::FuzzCheck(event.size() + line.size() <= text.size(),
                          "a call longer than its input");
  }
  return 0;
}
