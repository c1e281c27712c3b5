// libFuzzer target of the transcript line scanner: whatever the bytes and however the reads cut
// them, it hands over each line that is not blank, in order, numbered, without its trailing CRs
// and LFs, and with its offsets in the file; an unfinished last line that is not blank comes as
// a gap; a stop leaves the offset at the start of the line that stopped it. All of this is
// checked against a plain split of the same bytes. The first byte sets the sizes of the reads,
// the second the line at which the callback stops (0: none). Transcripts are read up to 128 MiB,
// far above any input here, so there is no bound of our own.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "app/module/session/harness/internal/jsonl/scan.h"
#include "base/fuzz_testing.h"
#include "base/utf8.h"

namespace {

namespace jsonl = quav::session::harness::jsonl;
using quav::base::FuzzCheck;

// Hands the bytes over in reads of 1 to 16 bytes, in a pattern the seed sets, or whole.
class ChoppedReader : public jsonl::Reader {
 public:
  ChoppedReader(std::string_view bytes, uint8_t seed) : bytes_(bytes), seed_(seed) {}
  size_t Read(char* buf, size_t n) override {
    size_t step = seed_ == 0 ? n : 1 + (seed_ * (calls_++ + 1)) % 16;
    step = std::min({step, n, bytes_.size()});
    std::memcpy(buf, bytes_.data(), step);
    bytes_.remove_prefix(step);
    return step;
  }

 private:
  std::string_view bytes_;
  uint8_t seed_;
  size_t calls_ = 0;
};

struct Event {
  bool gap;
  int64_t n;
  std::string bytes;  // a line's bytes, or a gap's reason
  int64_t start;
  int64_t end;
  bool operator==(const Event&) const = default;
};

struct Outcome {
  std::vector<Event> events;
  int64_t off = 0;
  bool operator==(const Outcome&) const = default;
};

bool Blank(std::string_view b) { return quav::base::TrimUnicodeSpace(b).empty(); }

// What the scanner should give for bytes far below its line limit.
Outcome Expected(std::string_view bytes, int64_t stop_at) {
  Outcome out;
  int64_t n = 1;
  int64_t start = 0;
  for (;;) {
    size_t nl = bytes.find('\n', static_cast<size_t>(start));
    if (nl == std::string_view::npos) break;
    const int64_t end = static_cast<int64_t>(nl) + 1;
    std::string_view line =
        bytes.substr(static_cast<size_t>(start), nl - static_cast<size_t>(start));
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (!Blank(line)) {
      out.events.push_back({false, n, std::string(line), start, end});
      if (n == stop_at) {
        out.off = start;
        return out;
      }
    }
    out.off = end;
    start = end;
    ++n;
  }
  const int64_t total = static_cast<int64_t>(bytes.size());
  if (start < total && !Blank(bytes.substr(static_cast<size_t>(start)))) {
    out.events.push_back({true, n, std::string(jsonl::kUnfinished), start, total});
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  const int64_t stop_at = data[1];
  ChoppedReader reader(bytes, data[0]);
  Outcome got;
  jsonl::ScanResult result = jsonl::ScanAt(
      reader,
      [&](int64_t n, std::string_view b, int64_t start, int64_t end) {
        got.events.push_back({false, n, std::string(b), start, end});
        return n != stop_at;
      },
      [&](int64_t n, std::string_view reason, bool closed, int64_t start, int64_t end) {
        FuzzCheck(!closed, "a gap for a finished line far below the limit");
        got.events.push_back({true, n, std::string(reason), start, end});
      });
  FuzzCheck(result.err == nullptr, "a read failure from bytes in memory");
  got.off = result.off;
  FuzzCheck(got == Expected(bytes, stop_at), "the lines differ from a plain split");
  return 0;
}
