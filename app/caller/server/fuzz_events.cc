// libFuzzer target of the event-stream reading: any body, plain, gzip or Zstandard, cut into
// pieces anywhere, is read without a fault other than ReadFailure, and gives the same data lines
// whole as cut, none longer than the line limit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/caller/server/events.h"
#include "base/fuzz_testing.h"

namespace {

using Calls = std::vector<std::pair<std::string, std::string>>;

struct Read {
  Calls calls;
  bool failed = false;
};

Read ReadBody(std::string_view encoding, std::string_view body, size_t step) {
  Read out;
  const quav::server::EventFn handler = [&](std::string_view e, std::string_view d) {
    out.calls.emplace_back(e, d);
  };
  const std::function<void()> none;
  quav::server::EventFramer framer(handler, none);
  auto decoder = quav::server::BodyDecoder::For(encoding);
  const quav::server::BodyDecoder::Sink sink = [&](std::string_view s) { framer.Feed(s); };
  try {
    while (!body.empty()) {
      const size_t n = step == 0 ? body.size() : std::min(step, body.size());
      decoder->Feed(body.substr(0, n), sink);
      body.remove_prefix(n);
    }
    decoder->Finish(sink);
    framer.Finish();
  } catch (const quav::server::ReadFailure&) {
    out.failed = true;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1 << 20)) return 0;
  static const char* const kEncodings[] = {"", "gzip", "zstd"};
  const char* encoding = kEncodings[data[0] % 3];
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  Read whole = ReadBody(encoding, body, 0);
  Read cut = ReadBody(encoding, body, data[0] / 3 % 13 + 1);
  quav::base::FuzzCheck(whole.failed == cut.failed, "failing depends on where the body was cut");
  if (!whole.failed) {
    quav::base::FuzzCheck(whole.calls == cut.calls, "the lines depend on where the body was cut");
  }
  for (const auto& [event, line] : whole.calls) {
    quav::base::FuzzCheck(line.size() <= quav::server::EventFramer::kMaxLine,
                          "a line past the limit");
  }
  return 0;
}
