// libFuzzer target of the listings' stamp writer: any run of times, eight bytes each, written by
// one writer in turn (its kept date used or replaced as the days come), gives the general
// formatter's text for every one.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/fuzz_testing.h"
#include "base/stamp.h"
#include "base/time.h"

namespace {

// A listing's page holds a few hundred stamps.
constexpr size_t kMaxInput = 8 * 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quav::base::Time;
  if (size > kMaxInput) return 0;
  quav::base::MilliStamps stamps;
  for (size_t at = 0; at + 8 <= size; at += 8) {
    int64_t ns = 0;
    std::memcpy(&ns, data + at, sizeof ns);
    const Time t{std::chrono::nanoseconds(ns)};
    quav::base::FuzzCheck(stamps(t) == quav::base::FormatRFC3339Milli(t),
                          "a stamp differs from the formatter's text");
  }
  return 0;
}
