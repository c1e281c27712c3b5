// libFuzzer target of the pipes launcher's reader of a harness's standard output: any bytes, in
// reads of any sizes (the input's first bytes choose them), under a bound on a line's length (the
// next byte chooses it), are cut into the lines a plain split at each line feed gives (carriage
// returns before it removed, empty lines dropped, a line longer than the bound before its line
// feed refused and counted), in order and whole, each read within the room it was given and the
// room never past the bound and a read.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/module/session/launcher/pipes/output.h"
#include "base/fuzz_testing.h"

namespace {

namespace pipes = quav::session::launcher::pipes;
using quav::base::FuzzCheck;

// The lines, and the count of those refused.
std::pair<std::vector<std::string>, size_t> PlainSplit(std::string_view bytes, size_t most) {
  std::vector<std::string> lines;
  size_t refused = 0;
  while (!bytes.empty()) {
    size_t lf = bytes.find('\n');
    std::string_view line = bytes.substr(0, lf);
    bytes.remove_prefix(lf == std::string_view::npos ? bytes.size() : lf + 1);
    if (line.size() > most) {
      ++refused;
      continue;
    }
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.emplace_back(line);
  }
  return {std::move(lines), refused};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Eight bytes of read sizes, used in turn, and one of the bound; the rest is the output.
  constexpr size_t kSizes = 8;
  if (size < kSizes + 1) return 0;
  // 16 to 4080 bytes, shorter than many reads; the launcher's own for a zero.
  const size_t most = data[kSizes] == 0 ? quav::session::launcher::kMaxLine : data[kSizes] * 16;
  std::string_view out(reinterpret_cast<const char*>(data) + kSizes + 1, size - kSizes - 1);
  std::vector<std::string> got;
  size_t refused = 0;
  auto keep = [&](const quav::session::launcher::LineBatch& batch) {
    for (size_t i = 0; i < batch.size(); ++i) got.emplace_back(batch[i]);
    refused += batch.refused();
  };
  pipes::LineSplitter split(most);
  for (size_t at = 0, turn = 0; at < out.size(); ++turn) {
    std::span<char> room = split.Room();
    FuzzCheck(room.size() >= pipes::LineSplitter::kLeast, "a read was given too little room");
    FuzzCheck(room.size() <= most + pipes::LineSplitter::kRead, "the room grew past the bound");
    // Sizes from 1 to 4096 bytes, and the whole room for a zero.
    size_t want = data[turn % kSizes] == 0 ? room.size() : data[turn % kSizes] * 16;
    size_t n = std::min({want, room.size(), out.size() - at});
    std::memcpy(room.data(), out.data() + at, n);
    split.Added(n);
    at += n;
    keep(split.Take());
  }
  keep(split.Rest());
  auto [lines, plain_refused] = PlainSplit(out, most);
  FuzzCheck(got == lines, "the lines differ from a plain split");
  FuzzCheck(refused == plain_refused, "the refused lines differ from a plain split's");
  return 0;
}
