// libFuzzer target of the pipes launcher's reader of a harness's standard output: any bytes, in
// reads of any sizes (the input's first bytes choose them), are cut into the lines a plain split
// at each line feed gives (carriage returns before it removed, empty lines dropped), in order and
// whole, each read within the room it was given.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/module/session/launcher/pipes/output.h"
#include "base/fuzz_testing.h"

namespace {

namespace pipes = quav::session::launcher::pipes;
using quav::base::FuzzCheck;

std::vector<std::string> PlainSplit(std::string_view bytes) {
  std::vector<std::string> lines;
  while (!bytes.empty()) {
    size_t lf = bytes.find('\n');
    std::string_view line = bytes.substr(0, lf);
    bytes.remove_prefix(lf == std::string_view::npos ? bytes.size() : lf + 1);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.emplace_back(line);
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Eight bytes of read sizes, used in turn; the rest is the output.
  constexpr size_t kSizes = 8;
  if (size < kSizes) return 0;
  std::string_view out(reinterpret_cast<const char*>(data) + kSizes, size - kSizes);
  std::vector<std::string> got;
  auto keep = [&](const quav::session::launcher::LineBatch& batch) {
    for (size_t i = 0; i < batch.size(); ++i) got.emplace_back(batch[i]);
  };
  pipes::LineSplitter split;
  for (size_t at = 0, turn = 0; at < out.size(); ++turn) {
    std::span<char> room = split.Room();
    FuzzCheck(room.size() >= pipes::LineSplitter::kLeast, "a read was given too little room");
    // Sizes from 1 to 4096 bytes, and the whole room for a zero.
    size_t want = data[turn % kSizes] == 0 ? room.size() : data[turn % kSizes] * 16;
    size_t n = std::min({want, room.size(), out.size() - at});
    std::memcpy(room.data(), out.data() + at, n);
    split.Added(n);
    at += n;
    keep(split.Take());
  }
  keep(split.Rest());
  FuzzCheck(got == PlainSplit(out), "the lines differ from a plain split");
  return 0;
}
