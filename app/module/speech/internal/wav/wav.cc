/*
 * Turns a RIFF/WAVE byte stream into mono floats in one forward pass, without seeking back. Read
 * checks the 12-byte head and walks the chunks: ParseFmt makes a Format of a fmt body, chunks of
 * other ids are streamed past, and the first data chunk is decoded under the latest Format and
 * ends the walk. What a stream failure becomes depends on where it strikes: ReadFull lets it pass,
 * while ReadWhole makes it a truncated file with a cause. Read16k puts a length bound and
 * resampling on top.
 */
#include "app/module/speech/internal/wav/wav.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>

namespace quav::speech::wav {

namespace {

// The size that says the data runs to the end of the stream (a recorder that could not seek
// back to write it).
constexpr uint32_t kToTheEnd = 0xFFFFFFFF;
// Skipped chunks are streamed past through a buffer of this size.
constexpr size_t kSkipBytes = 64 << 10;

// Reads until n bytes are in buf or the stream ends; answers how many came. The reader's
// failures pass.
size_t ReadFull(ByteReader& r, char* buf, size_t n) {
  size_t got = 0;
  // A pipe may give fewer bytes than asked, so one short read is not yet the end. With n of 0 the
  // reader is not called.
  while (got < n) {
    size_t k = r.Read(buf + got, n - got);
    if (k == 0) break;
    got += k;
  }
  return got;
}

// ErrTruncated for a block that did not come whole; the stream's own failure, when there was
// one, stays reachable as the cause.
[[noreturn]] void Truncated(std::exception_ptr cause = nullptr) {
  if (cause) throw base::Error(ErrTruncated, ErrTruncated.text, cause);
  throw base::Error(ErrTruncated);
}

// ReadFull that answers ErrTruncated for anything short of n bytes, a failed read included.
void ReadWhole(ByteReader& r, char* buf, size_t n) {
  size_t got = 0;
  try {
    got = ReadFull(r, buf, n);
  } catch (...) {
    Truncated(std::current_exception());
  }
  // Checked outside the try block; inside it, the catch would take this throw for a stream failure
  // and hang it on a second ErrTruncated as its cause.
  if (got < n) Truncated();
}

// Low byte first, whatever the host's byte order: 0x34 0x12 gives 0x1234. The pointer must be to
// unsigned char, or bytes from 0x80 up would be sign-extended where char is signed.
uint16_t U16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t U32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t U64(const unsigned char* p) {
  return static_cast<uint64_t>(U32(p)) | (static_cast<uint64_t>(U32(p + 4)) << 32);
}

template <class... A>
[[noreturn]] void Unsupported(fmt::format_string<A...> detail, A&&... args) {
  throw base::Error(ErrUnsupported, fmt::format("{}: {}", ErrUnsupported.text,
                                                fmt::format(detail, std::forward<A>(args)...)));
}

// Kept apart from the bit depth, because 32 bits may be an integer or a float.
enum class Sample { kU8, kS16, kS24, kS32, kF32, kF64 };

// The defaults describe no usable format: with 0 channels and 0 bits, Decode would divide by a
// frame size of 0. Read's have_fmt flag keeps them from getting there.
struct Format {
  Sample sample = Sample::kS16;
  int channels = 0;
  int64_t rate = 0;
  int bits = 0;
};

bool PCMBits(int bits) { return bits == 8 || bits == 16 || bits == 24 || bits == 32; }
bool FloatBits(int bits) { return bits == 32 || bits == 64; }
Sample PCMSample(int bits) {
  switch (bits) {
    case 8:
      return Sample::kU8;
    case 16:
      return Sample::kS16;
    case 24:
      return Sample::kS24;
    // Stands for 32 bits; callers have passed the depth through PCMBits first.
    default:
      return Sample::kS32;
  }
}

// The format a "fmt " body declares, or the refusal of one this reader does not take.
Format ParseFmt(const std::string& body) {
  // The body must hold at least 16 bytes, as the fields below reach byte 15. Read checks this
  // against kMinFmtBytes before it calls.
  const auto* p = reinterpret_cast<const unsigned char*>(body.data());
  Format f;
  uint16_t tag = U16(p);
  f.channels = U16(p + 2);
  f.rate = U32(p + 4);
  // Bytes 8 to 13 are not read: Decode works out the frame size from the channels and the depth
  // instead.
  f.bits = U16(p + 14);
  if (f.channels == 0) Unsupported("channel count is zero");
  if (f.rate < kMinRate || f.rate > kMaxRate) {
    Unsupported("sample rate {} Hz, outside {} to {}", f.rate, kMinRate, kMaxRate);
  }
  switch (tag) {
    case 1:
      if (!PCMBits(f.bits)) Unsupported("PCM bit depth {}", f.bits);
      f.sample = PCMSample(f.bits);
      return f;
    case 3:
      if (!FloatBits(f.bits)) Unsupported("float bit depth {}", f.bits);
      f.sample = f.bits == 32 ? Sample::kF32 : Sample::kF64;
      return f;
    case 0xFFFE: {
      if (body.size() < kMinExtensibleFmtBytes) {
        Unsupported("extensible fmt chunk too small ({} bytes)", body.size());
      }
      // Of the 16-byte subformat the first two bytes are read, and they take the same values as
      // the plain tag: 1 for integers, 3 for floats.
      uint16_t sub = U16(p + 24);
      if (sub == 1) {
        if (!PCMBits(f.bits)) Unsupported("extensible PCM bit depth {}", f.bits);
        f.sample = PCMSample(f.bits);
      } else if (sub == 3) {
        if (!FloatBits(f.bits)) Unsupported("extensible float bit depth {}", f.bits);
        f.sample = f.bits == 32 ? Sample::kF32 : Sample::kF64;
      } else {
        Unsupported("extensible subformat tag {}", sub);
      }
      return f;
    }
    default:
      Unsupported("audio format tag {}", tag);
  }
}

// One sample's value, by its kind.
template <Sample S>
float Value(const unsigned char* p) {
  if constexpr (S == Sample::kU8) {
    // 8-bit samples are unsigned with silence at 128: 0 gives -1, 128 gives 0 and 255 gives
    // 127/128.
    return (static_cast<float>(p[0]) - 128.0f) * 0x1p-7f;
  } else if constexpr (S == Sample::kS16) {
    return static_cast<float>(static_cast<int16_t>(U16(p))) * 0x1p-15f;
  } else if constexpr (S == Sample::kS24) {
    int32_t v = static_cast<int32_t>(p[0] | (p[1] << 8) | (p[2] << 16));
    // Bit 23 is the sign, which the 32-bit integer does not know of. 0xFFFFFF is 16777215, and
    // less 16777216 that is -1.
    if ((v & 0x800000) != 0) v -= 0x1000000;
    return static_cast<float>(v) * 0x1p-23f;
  } else if constexpr (S == Sample::kS32) {
    return static_cast<float>(static_cast<int32_t>(U32(p))) * 0x1p-31f;
  } else if constexpr (S == Sample::kF32) {
    return std::bit_cast<float>(U32(p));
  } else {
    return static_cast<float>(std::bit_cast<double>(U64(p)));
  }
}

// The sample kind is a template argument so that the choice is made once per body, not per sample.
// Channels are interleaved, so p moves one sample on for each channel; it must cover frames *
// channels * width bytes.
template <Sample S>
void DecodeFrames(const unsigned char* p, int channels, size_t width, float* out, size_t frames) {
  const float n = static_cast<float>(channels);
  for (size_t i = 0; i < frames; ++i) {
    float sum = 0;
    for (int c = 0; c < channels; ++c, p += width) sum += Value<S>(p);
    // Clamped after averaging, not channel by channel: float samples 3 and -1 average to 1, where
    // clamping each first would give 0.
    out[i] = std::clamp(sum / n, -1.0f, 1.0f);
  }
}

// One sample per whole frame; a partial last frame is dropped.
std::vector<float> Decode(const std::string& body, const Format& f) {
  const size_t width = static_cast<size_t>(f.bits / 8);
  const size_t frame = width * static_cast<size_t>(f.channels);
  // The division drops the partial frame: 10 bytes of 16-bit stereo, at 4 bytes a frame, make 2
  // samples. An empty body makes none.
  std::vector<float> out(body.size() / frame);
  const auto* p = reinterpret_cast<const unsigned char*>(body.data());
  switch (f.sample) {
    case Sample::kU8:
      DecodeFrames<Sample::kU8>(p, f.channels, width, out.data(), out.size());
      break;
    case Sample::kS16:
      DecodeFrames<Sample::kS16>(p, f.channels, width, out.data(), out.size());
      break;
    case Sample::kS24:
      DecodeFrames<Sample::kS24>(p, f.channels, width, out.data(), out.size());
      break;
    case Sample::kS32:
      DecodeFrames<Sample::kS32>(p, f.channels, width, out.data(), out.size());
      break;
    case Sample::kF32:
      DecodeFrames<Sample::kF32>(p, f.channels, width, out.data(), out.size());
      break;
    case Sample::kF64:
      DecodeFrames<Sample::kF64>(p, f.channels, width, out.data(), out.size());
      break;
  }
  return out;
}

// The pad byte after a body of odd size: the stream may end right there.
void ReadPad(ByteReader& r) {
  char pad;
  try {
    ReadFull(r, &pad, 1);
  } catch (...) {
    Truncated(std::current_exception());
  }
}

// A data chunk whose size says it runs to the end of the stream: read to the end, one byte past
// the limit at most.
std::string ReadToTheEnd(ByteReader& r) {
  std::string body;
  body.reserve(kBlockBytes);
  // The extra byte tells a stream of just the limit, which passes, from a longer one.
  const size_t most = static_cast<size_t>(kMaxDataBytes) + 1;
  try {
    while (body.size() < most) {
      size_t at = body.size();
      size_t want = std::min(kBlockBytes, most - at);
      body.resize(at + want);
      size_t got = ReadFull(r, body.data() + at, want);
      // Cut back to what came, so that body.size() counts real bytes for the next offset and for
      // the limit check. A short block means the stream has ended.
      body.resize(at + got);
      if (got < want) break;
    }
  } catch (...) {
    std::exception_ptr e = std::current_exception();
    throw base::Error("wav: reading data stream: " + base::TextOf(e), e);
  }
  if (body.size() > kMaxDataBytes) {
    throw base::Error(ErrTooLarge, fmt::format("{}: data stream is over the {} byte limit",
                                               ErrTooLarge.text, kMaxDataBytes));
  }
  return body;
}

// Streams past a chunk that is not interpreted, with its pad byte.
void Skip(ByteReader& r, uint64_t n) {
  std::array<char, kSkipBytes> buf;
  while (n > 0) {
    // The minimum is taken in 64 bits, before narrowing to size_t. 150,000 bytes go in steps of
    // 65,536, 65,536 and 18,928.
    size_t want = static_cast<size_t>(std::min<uint64_t>(n, buf.size()));
    ReadWhole(r, buf.data(), want);
    n -= want;
  }
}

}  // namespace

std::string readChunkBody(ByteReader& r, uint32_t size, uint32_t limit, std::string_view name) {
  if (size > limit) {
    throw base::Error(ErrTooLarge,
                      fmt::format("{}: {} chunk declares {} bytes, over the {} byte limit",
                                  ErrTooLarge.text, name, size, limit));
  }
  // Room for what has come, never for what the header merely promises.
  std::string body;
  body.reserve(std::min<size_t>(size, kBlockBytes));
  while (body.size() < size) {
    size_t at = body.size();
    size_t want = std::min<size_t>(kBlockBytes, size - at);
    body.resize(at + want);
    ReadWhole(r, body.data() + at, want);
  }
  return body;
}

Audio Read(ByteReader& r) {
  std::array<char, 12> head;
  // Also the answer for an empty stream. Bytes 4 to 7, the RIFF size, are not looked at.
  if (ReadFull(r, head.data(), head.size()) < head.size()) throw base::Error(ErrTruncated);
  if (std::memcmp(head.data(), "RIFF", 4) != 0) throw base::Error(ErrNotRIFF);
  if (std::memcmp(head.data() + 8, "WAVE", 4) != 0) throw base::Error(ErrNotWAVE);

  bool have_fmt = false;
  Format format;
  for (;;) {
    std::array<char, 8> chunk;
    size_t got = ReadFull(r, chunk.data(), chunk.size());
    // An end right between two chunks is a clean one, so the failure names what is still missing;
    // an end inside a header is a truncated file.
    if (got == 0) throw base::Error(have_fmt ? ErrMissingData : ErrMissingFmt);
    if (got < chunk.size()) throw base::Error(ErrTruncated);
    std::string_view id(chunk.data(), 4);
    uint32_t size = U32(reinterpret_cast<const unsigned char*>(chunk.data() + 4));

    if (id == "fmt ") {
      if (size < kMinFmtBytes) Unsupported("fmt chunk too small ({} bytes)", size);
      std::string body = readChunkBody(r, size, kMaxFmtBytes, id);
      format = ParseFmt(body);
      have_fmt = true;
      if (size % 2 == 1) ReadPad(r);
    } else if (id == "data") {
      // The stream cannot be reread, so a fmt chunk after the data would come too late.
      if (!have_fmt) throw base::Error(ErrMissingFmt);
      std::string body;
      // Tested before readChunkBody, which would refuse this size as over kMaxDataBytes.
      if (size == kToTheEnd) {
        body = ReadToTheEnd(r);
      } else {
        body = readChunkBody(r, size, kMaxDataBytes, id);
        if (size % 2 == 1) ReadPad(r);
      }
      return Audio{Decode(body, format), format.rate};
    } else {
      // Summed in 64 bits: a size of 0xFFFFFFFF plus its pad byte would wrap to 0 in 32. Unlike
      // ReadPad, Skip requires the pad byte to be there.
      Skip(r, static_cast<uint64_t>(size) + (size % 2));
    }
  }
}

std::vector<float> Read16k(ByteReader& r, int64_t max_seconds) {
  Audio a = Read(r);
  const auto n = static_cast<int64_t>(a.Samples.size());
  // Multiplied rather than divided, so no fraction is lost: at 44,100 Hz and 5 s, 220,500 samples
  // pass and 220,501 do not.
  if (n > max_seconds * a.Rate) {
    throw base::Error(
        ErrTooLong, fmt::format("{}: {:.0f} s, over {} s", ErrTooLong.text,
                                static_cast<double>(n) / static_cast<double>(a.Rate), max_seconds));
  }
  // A member is not moved out by a plain return; without std::move the samples would be copied.
  if (a.Rate == kEngineRate) return std::move(a.Samples);
  return Resample(a.Samples, a.Rate, kEngineRate);
}

std::vector<float> Resample(const std::vector<float>& in, int64_t from, int64_t to) {
  if (from <= 0 || to <= 0) return {};
  // The empty case must leave here, since in.size() - 1 below would wrap.
  if (from == to || in.empty()) return in;
  const double count = std::round(static_cast<double>(in.size()) * static_cast<double>(to) /
                                  static_cast<double>(from));
  if (count <= 0) return {};
  std::vector<float> out(static_cast<size_t>(count));
  // Input samples per output sample: 3 from 48 kHz to 16 kHz, 0.5 from 8 kHz to 16 kHz.
  const double step = static_cast<double>(from) / static_cast<double>(to);
  const size_t last = in.size() - 1;
  for (size_t i = 0; i < out.size(); ++i) {
    // Computed from i each time, so rounding errors do not add up over a long recording.
    double pos = static_cast<double>(i) * step;
    auto k = static_cast<size_t>(pos);
    auto f = static_cast<float>(pos - static_cast<double>(k));
    // From the last input sample on there is no right-hand neighbour to read, so its value is
    // held.
    out[i] = k < last ? (1 - f) * in[k] + f * in[k + 1] : in[last];
  }
  return out;
}

}  // namespace quav::speech::wav
