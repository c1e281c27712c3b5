// libFuzzer target of the content server's header readers. An HTTP date that reads writes as an
// IMF-fixdate that reads back as the same time and writes as the same text again. A Range header
// read over files of several sizes gives, when it is served, only ranges of at least one byte
// that lie inside the file, and none at all when every range lay past the end.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/internal/httpcontent/content.h"
#include "base/fuzz_testing.h"

namespace {

namespace handler = quav::httpcontent;
using quav::base::FuzzCheck;

// Both headers arrive in a request's header, which takes at most 1 MiB.
constexpr size_t kMaxInput = 1 << 20;

void CheckDate(std::string_view text) {
  std::optional<quav::base::Time> t = handler::ParseHTTPDate(text);
  if (!t) return;
  FuzzCheck(t->time_since_epoch() % std::chrono::seconds(1) == t->time_since_epoch().zero(),
            "a date reads with a part of a second");
  std::string once = handler::FormatHTTPDate(*t);
  std::optional<quav::base::Time> back = handler::ParseHTTPDate(once);
  FuzzCheck(back.has_value(), "a written date does not read");
  FuzzCheck(*back == *t, "a written date reads as another time");
  FuzzCheck(handler::FormatHTTPDate(*back) == once, "a written date does not write as itself");
}

void CheckRanges(std::string_view header, int64_t size) {
  std::vector<handler::Range> ranges;
  switch (handler::ParseRanges(header, size, &ranges)) {
    case handler::RangeRead::kInvalid:
      return;
    case handler::RangeRead::kNoOverlap:
      FuzzCheck(ranges.empty(), "ranges given for a header that overlaps nothing");
      return;
    case handler::RangeRead::kOk:
      break;
  }
  for (const handler::Range& r : ranges) {
    FuzzCheck(r.start >= 0 && r.start < size, "a range starts outside the file");
    FuzzCheck(r.length >= 1 && r.length <= size - r.start, "a range runs past the file's end");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckDate(text);
  for (int64_t file_size : {int64_t{0}, int64_t{1}, int64_t{10}, int64_t{1000}, int64_t{1} << 40,
                            std::numeric_limits<int64_t>::max()}) {
    CheckRanges(text, file_size);
  }
  return 0;
}
