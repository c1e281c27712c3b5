// Dictated audio read from a RIFF/WAVE file: mono samples, 32-bit floats in -1 to 1, at the
// file's own rate or resampled to the 16 kHz that speech engines take. Only the "fmt " and
// "data" chunks are interpreted, and every size the file declares is bounded before memory is
// taken for it, so a hostile header costs no more than the bytes really sent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/module/speech/internal/wav/reader.h"
#include "base/error.h"

namespace quav::speech::wav {

// The reader's fixed failures. Where a detail is added the text is "<fixed text>: <detail>" and
// the kind stays the fixed one, so base::Is tells them apart through any wrapping.
inline constexpr base::Sentinel ErrNotRIFF{"wav: not a RIFF file"};
inline constexpr base::Sentinel ErrNotWAVE{"wav: not a WAVE file"};
inline constexpr base::Sentinel ErrUnsupported{"wav: unsupported format"};
inline constexpr base::Sentinel ErrMissingFmt{"wav: missing fmt chunk"};
inline constexpr base::Sentinel ErrMissingData{"wav: missing data chunk"};
inline constexpr base::Sentinel ErrTruncated{"wav: truncated file"};
inline constexpr base::Sentinel ErrTooLarge{"wav: audio too large"};
inline constexpr base::Sentinel ErrTooLong{"wav: audio too long"};

// The bounds of what is read.
inline constexpr uint32_t kMinFmtBytes = 16;
inline constexpr uint32_t kMaxFmtBytes = 1024;
inline constexpr uint32_t kMinExtensibleFmtBytes = 40;
inline constexpr uint32_t kMaxDataBytes = 691'200'000;
inline constexpr size_t kBlockBytes = 1 << 20;
inline constexpr int64_t kMinRate = 8'000;
inline constexpr int64_t kMaxRate = 384'000;
// The rate Read16k gives.
inline constexpr int64_t kEngineRate = 16'000;

struct Audio {
  std::vector<float> Samples;  // one per frame, the channels averaged
  int64_t Rate = 0;            // in Hz
};

// The samples of the first "data" chunk under the "fmt " chunk read before it. Throws one of
// the fixed failures above, "wav: reading data stream: <cause>" for a failed read of a data
// chunk that runs to the end of the stream, or the reader's own failure where a header is read.
Audio Read(ByteReader& r);

// Read, refused with ErrTooLong for more samples than max_seconds at the file's rate, and
// resampled to 16 kHz.
std::vector<float> Read16k(ByteReader& r, int64_t max_seconds);

// Linear interpolation from one rate to another, without filtering; no samples for a rate of 0
// or less on either side.
std::vector<float> Resample(const std::vector<float>& in, int64_t from, int64_t to);

// The body of a chunk that declares `size` bytes, refused with ErrTooLarge above `limit` before
// anything is read; read in blocks of kBlockBytes into a buffer that grows as they arrive. A
// block that does not come whole is ErrTruncated. `name` is the chunk's id as the file spells
// it. Inner to Read; declared here for its tests.
std::string readChunkBody(ByteReader& r, uint32_t size, uint32_t limit, std::string_view name);

}  // namespace quav::speech::wav
