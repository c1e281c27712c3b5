// libFuzzer target of the WAV reader: any bytes read as audio or fail with one of the reader's
// own failures, and every sample it gives lies in -1 to 1. A sample may be NaN only when the
// bytes hold a NaN or an infinite float somewhere (a NaN passes the clamp, and so does the sum
// of two infinities of opposite sign). Read16k is run too, over the same bytes, for its length
// refusal and the resampler.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "app/module/speech/internal/wav/reader.h"
#include "app/module/speech/internal/wav/wav.h"
#include "base/error.h"
#include "base/fuzz_testing.h"

namespace {

namespace wav = quav::speech::wav;
using quav::base::FuzzCheck;

// Dictation bodies run to many MiB; a few keep the runs fast and still reach the block reads.
constexpr size_t kMaxInput = 4 << 20;
// The least speech.max_seconds, so that the length refusal is reached by small inputs.
constexpr int64_t kMaxSeconds = 5;

bool OwnFailure(const quav::base::Error& e) {
  for (const quav::base::Sentinel* s :
       {&wav::ErrNotRIFF, &wav::ErrNotWAVE, &wav::ErrUnsupported, &wav::ErrMissingFmt,
        &wav::ErrMissingData, &wav::ErrTruncated, &wav::ErrTooLarge, &wav::ErrTooLong}) {
    if (quav::base::Is(e, *s)) return true;
  }
  return false;
}

// Whether a 32-bit or a 64-bit float read at some offset of the bytes is NaN or, narrowed to
// 32 bits, infinite.
bool HoldsNonFinite(std::string_view bytes) {
  for (size_t i = 0; i + 4 <= bytes.size(); ++i) {
    uint32_t u;
    std::memcpy(&u, bytes.data() + i, 4);
    if (!std::isfinite(std::bit_cast<float>(u))) return true;
    if (i + 8 <= bytes.size()) {
      uint64_t v;
      std::memcpy(&v, bytes.data() + i, 8);
      if (!std::isfinite(static_cast<float>(std::bit_cast<double>(v)))) return true;
    }
  }
  return false;
}

void CheckSamples(const std::vector<float>& samples, std::string_view bytes) {
  bool nan = false;
  for (float s : samples) {
    if (std::isnan(s)) {
      nan = true;
      continue;
    }
    FuzzCheck(s >= -1.0f && s <= 1.0f, "a sample lies outside -1 to 1");
  }
  if (nan) FuzzCheck(HoldsNonFinite(bytes), "a NaN sample from bytes that hold no NaN or infinity");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    wav::SpanReader r(bytes);
    wav::Audio a = wav::Read(r);
    FuzzCheck(a.Rate >= wav::kMinRate && a.Rate <= wav::kMaxRate, "a rate outside the bounds");
    CheckSamples(a.Samples, bytes);
  } catch (const quav::base::Error& e) {
    FuzzCheck(OwnFailure(e), "Read failed with a failure that is not the reader's own");
  }
  try {
    wav::SpanReader r(bytes);
    std::vector<float> samples = wav::Read16k(r, kMaxSeconds);
    FuzzCheck(samples.size() <= static_cast<size_t>(kMaxSeconds * wav::kEngineRate) + 1,
              "more 16 kHz samples than the seconds allowed");
    CheckSamples(samples, bytes);
  } catch (const quav::base::Error& e) {
    FuzzCheck(OwnFailure(e), "Read16k failed with a failure that is not the reader's own");
  }
  return 0;
}
