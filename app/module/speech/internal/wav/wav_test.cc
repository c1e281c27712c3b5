/*
 * Checks the WAV reader from the outside, mostly on files built in memory by the helpers of
 * wav_testing.h. Two tables carry the bulk: one pairs bad files with the kind and exact text of
 * their refusal, the other pairs good files with their samples. ScriptedReader breaks the stream
 * at a chosen byte and records what was asked of it, which shows how failures are reported and
 * that sizes are bounded before bodies are read. A real pipe covers the descriptor reader, and the
 * last tests cover the length bound and the resampler.
 */
#include "app/module/speech/internal/wav/wav.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/module/speech/internal/wav/reader.h"
#include "app/module/speech/internal/wav/wav_testing.h"
#include "base/error.h"
#include "base/error_testing.h"
#include "base/file.h"

namespace quav::speech::wav {
namespace {

using testing::Chunk;
using testing::ChunkHead;
using testing::FmtBody;
using testing::PCM16;
using testing::Riff;
using testing::U16;
using testing::U32;

// A good format chunk of 24 bytes (PCM, mono, 16,000 Hz, 16 bits), for cases that are about
// something after it.
const std::string kFmt16 = Chunk("fmt ", FmtBody(1, 1, 16000, 16));

// The bytes, then a failure of its own once they are read; it counts what was asked of it.
class ScriptedReader final : public ByteReader {
 public:
  // A kind of its own, so that base::Is can tell the stream's failure from the WAV reader's.
  static constexpr base::Sentinel ErrBroken{"test: stream broken"};
  explicit ScriptedReader(std::string bytes, bool fail_at_end = false)
      : bytes_(std::move(bytes)), fail_(fail_at_end) {}
  size_t Read(char* buf, size_t n) override {
    // Noted before the request is cut to what is left, so it shows how much the code under test
    // asked for, not how much it got.
    largest_ask = std::max(largest_ask, n);
    size_t got = std::min(n, bytes_.size() - at_);
    // The bytes are handed out first and the failure comes on a later call, so the code under test
    // already holds a part when it strikes. A request for 0 bytes still answers 0, as ByteReader
    // promises.
    if (got == 0 && n > 0 && fail_) throw base::Error(ErrBroken);
    std::memcpy(buf, bytes_.data() + at_, got);
    at_ += got;
    return got;
  }
  size_t consumed() const { return at_; }
  size_t largest_ask = 0;

 private:
  std::string bytes_;
  size_t at_ = 0;
  bool fail_;
};

// The failure's text, or "(read)" when there was none, so that a file wrongly accepted shows up as
// a plain text mismatch.
std::string TextOfRead(std::string_view bytes) {
  SpanReader r(bytes);
  try {
    Read(r);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(read)";
}

TEST(Read, RefusalsWithTheirTexts) {
  // The RIFF size is 0 in these files, which the reader does not mind.
  const std::string head = "RIFF" + U32(0) + "WAVE";
  struct Case {
    const char* name;
    std::string bytes;
    // A reference is enough: the sentinels are namespace constants and outlive the table.
    const base::Sentinel& kind;
    std::string text;
  };
  // Several cases fix the order of the checks. Channel count 0 is reported though the rate (1) and
  // the tag (9) are bad as well, and a bad rate is reported before a bad tag. The two over-limit
  // cases hold a header without a body, so they would come out as truncated if the body were read
  // first. In the pad byte case Skip wants 3 + 1 bytes and gets 3. The double space in "fmt
  // chunk" comes from the id itself, which ends in a space.
  const Case cases[] = {
      {"under 12 bytes", "RIFF" + U32(0) + "WAV", ErrTruncated, "wav: truncated file"},
      {"not RIFF", "RIFX" + U32(0) + "WAVE", ErrNotRIFF, "wav: not a RIFF file"},
      {"not WAVE", "RIFF" + U32(0) + "AVI ", ErrNotWAVE, "wav: not a WAVE file"},
      {"header alone", head, ErrMissingFmt, "wav: missing fmt chunk"},
      {"fmt then the end", head + kFmt16, ErrMissingData, "wav: missing data chunk"},
      {"data before fmt", head + Chunk("data", "ab") + kFmt16, ErrMissingFmt,
       "wav: missing fmt chunk"},
      {"an id in other case is another id", head + Chunk("FMT ", FmtBody(1, 1, 16000, 16)),
       ErrMissingFmt, "wav: missing fmt chunk"},
      {"chunk header cut", head + "fmt " + U16(16), ErrTruncated, "wav: truncated file"},
      {"fmt body cut", head + ChunkHead("fmt ", 16) + "0123456789", ErrTruncated,
       "wav: truncated file"},
      {"data body cut", head + kFmt16 + ChunkHead("data", 100) + "abc", ErrTruncated,
       "wav: truncated file"},
      {"skipped chunk cut", head + ChunkHead("LIST", 100) + "abc", ErrTruncated,
       "wav: truncated file"},
      {"skipped chunk's pad byte missing", head + ChunkHead("LIST", 3) + "abc", ErrTruncated,
       "wav: truncated file"},
      {"fmt too small", head + Chunk("fmt ", FmtBody(1, 1, 16000, 16).substr(0, 14)),
       ErrUnsupported, "wav: unsupported format: fmt chunk too small (14 bytes)"},
      {"fmt over its limit", head + ChunkHead("fmt ", 2000), ErrTooLarge,
       "wav: audio too large: fmt  chunk declares 2000 bytes, over the 1024 byte limit"},
      {"data over its limit", head + kFmt16 + ChunkHead("data", 691'200'001), ErrTooLarge,
       "wav: audio too large: data chunk declares 691200001 bytes, over the 691200000 byte "
       "limit"},
      {"no channels", head + Chunk("fmt ", FmtBody(1, 0, 16000, 16)), ErrUnsupported,
       "wav: unsupported format: channel count is zero"},
      {"no channels is said before a bad rate and tag", head + Chunk("fmt ", FmtBody(9, 0, 1, 16)),
       ErrUnsupported, "wav: unsupported format: channel count is zero"},
      {"rate under", head + Chunk("fmt ", FmtBody(1, 1, 7999, 16)), ErrUnsupported,
       "wav: unsupported format: sample rate 7999 Hz, outside 8000 to 384000"},
      {"rate over, said before a bad tag", head + Chunk("fmt ", FmtBody(9, 1, 384001, 16)),
       ErrUnsupported, "wav: unsupported format: sample rate 384001 Hz, outside 8000 to 384000"},
      {"PCM depth", head + Chunk("fmt ", FmtBody(1, 1, 16000, 12)), ErrUnsupported,
       "wav: unsupported format: PCM bit depth 12"},
      {"float depth", head + Chunk("fmt ", FmtBody(3, 1, 16000, 16)), ErrUnsupported,
       "wav: unsupported format: float bit depth 16"},
      {"extensible too small", head + Chunk("fmt ", FmtBody(0xFFFE, 1, 16000, 16, 1).substr(0, 18)),
       ErrUnsupported, "wav: unsupported format: extensible fmt chunk too small (18 bytes)"},
      {"extensible PCM depth", head + Chunk("fmt ", FmtBody(0xFFFE, 1, 16000, 20, 1)),
       ErrUnsupported, "wav: unsupported format: extensible PCM bit depth 20"},
      {"extensible float depth", head + Chunk("fmt ", FmtBody(0xFFFE, 1, 16000, 24, 3)),
       ErrUnsupported, "wav: unsupported format: extensible float bit depth 24"},
      {"extensible subformat", head + Chunk("fmt ", FmtBody(0xFFFE, 1, 16000, 16, 2)),
       ErrUnsupported, "wav: unsupported format: extensible subformat tag 2"},
      {"format tag", head + Chunk("fmt ", FmtBody(2, 1, 16000, 4)), ErrUnsupported,
       "wav: unsupported format: audio format tag 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpanReader r(c.bytes);
    std::exception_ptr e = base::Thrown([&] { Read(r); });
    // An empty pointer has no kind or text to look at, so the test ends here.
    ASSERT_TRUE(e);
    // Kind and text are checked apart, because a detail added to the text must not change what
    // base::Is answers.
    EXPECT_TRUE(base::Is(e, c.kind)) << base::TextOf(e);
    EXPECT_EQ(base::TextOf(e), c.text);
  }
}

TEST(Read, OverLimitChunksAreRefusedBeforeTheirBodiesAreRead) {
  const std::string head = "RIFF" + U32(0) + "WAVE";
  // The bodies are there, so a reader that read them first would have found them; nothing
  // past the chunk's header is taken.
  for (const std::string& heads :
       {head + ChunkHead("fmt ", 2000), head + kFmt16 + ChunkHead("data", 691'200'001)}) {
    ScriptedReader r(heads + std::string(4096, '\0'));
    EXPECT_TRUE(base::Throws([&] { Read(r); }, ErrTooLarge));
    // 12 + 8 = 20 bytes for the fmt case, and 12 + 24 + 8 = 44 for the data case.
    EXPECT_EQ(r.consumed(), heads.size());
  }
}

TEST(Read, StreamFailures) {
  const std::string head = "RIFF" + U32(0) + "WAVE";
  // Where a header is read, the stream's failure passes as it is.
  for (const std::string& bytes : {std::string("RIF"), head, head + kFmt16 + "dat"}) {
    // The stream breaks inside the 12-byte head, right where a chunk should start, and 3 bytes
    // into an 8-byte chunk header. Read uses ReadFull in these places, which does not catch.
    ScriptedReader r(bytes, true);
    std::exception_ptr e = base::Thrown([&] { Read(r); });
    EXPECT_TRUE(base::Is(e, ScriptedReader::ErrBroken)) << base::TextOf(e);
    EXPECT_FALSE(base::Is(e, ErrTruncated));
  }
  // Inside a body it is a truncated file that keeps the stream's failure as its cause.
  for (const std::string& bytes :
       {head + ChunkHead("fmt ", 16) + "ab", head + kFmt16 + ChunkHead("data", 10) + "ab",
        head + ChunkHead("LIST", 10) + "ab"}) {
    // The fmt and data bodies go through readChunkBody and the LIST body through Skip; both rest
    // on ReadWhole, which does the translation.
    ScriptedReader r(bytes, true);
    std::exception_ptr e = base::Thrown([&] { Read(r); });
    // The cause is not part of the text; base::Is finds it below.
    EXPECT_EQ(base::TextOf(e), "wav: truncated file");
    EXPECT_TRUE(base::Is(e, ErrTruncated));
    EXPECT_TRUE(base::Is(e, ScriptedReader::ErrBroken));
  }
  // Data that runs to the end of the stream says what failed to read it.
  ScriptedReader r(head + kFmt16 + ChunkHead("data", 0xFFFFFFFF) + "abcd", true);
  std::exception_ptr e = base::Thrown([&] { Read(r); });
  // This path is ReadToTheEnd, which has no declared length to fall short of, so it reports the
  // cause's text rather than a truncated file.
  EXPECT_EQ(base::TextOf(e), "wav: reading data stream: test: stream broken");
  EXPECT_TRUE(base::Is(e, ScriptedReader::ErrBroken));
}

TEST(ReadChunkBody, ReadsInBlocksAndHoldsOnlyWhatCame) {
  // A header that promises 600 MB over a stream of 3 MiB.
  ScriptedReader r(std::string(3 << 20, 'x'));
  // 600,000,000 is under kMaxDataBytes, so the size is not refused up front. Three blocks come
  // whole and the fourth finds the end of the stream.
  EXPECT_TRUE(
      base::Throws([&] { readChunkBody(r, 600'000'000, kMaxDataBytes, "data"); }, ErrTruncated));
  // No request was larger than one block, although the header promised hundreds of them.
  EXPECT_EQ(r.largest_ask, kBlockBytes);
  EXPECT_EQ(r.consumed(), size_t{3 << 20});

  // Two full blocks and 5 bytes, so the last request has to be cut to what remains.
  std::string want(kBlockBytes * 2 + 5, 'y');
  // Marks spread through the filler, at different offsets in each block, so that blocks put in the
  // wrong place would not compare equal.
  for (size_t i = 0; i < want.size(); i += 997) want[i] = static_cast<char>(i);
  ScriptedReader whole(want + "rest");
  EXPECT_EQ(readChunkBody(whole, static_cast<uint32_t>(want.size()), kMaxDataBytes, "data"), want);
  // The bytes after the declared size stay in the stream for whoever reads next.
  EXPECT_EQ(whole.consumed(), want.size());
  // At the limit it is read.
  ScriptedReader at(std::string(1024, 'z'));
  EXPECT_EQ(readChunkBody(at, 1024, 1024, "fmt ").size(), 1024u);
}

// One mono file of the format with the sample bytes as data.
std::string Mono(uint16_t tag, uint16_t bits, std::string data, uint16_t sub = 0) {
  // The sub argument matters for tag 0xFFFE alone; FmtBody leaves it out for other tags. Chunk
  // pads data of odd length but declares the true size.
  return Riff(Chunk("fmt ", FmtBody(tag, 1, 16000, bits, sub)) + Chunk("data", data));
}
std::string F32(float v) { return U32(std::bit_cast<uint32_t>(v)); }
std::string F64(double v) {
  uint64_t b = std::bit_cast<uint64_t>(v);
  // Low half first, the order in which the reader's U64 puts the halves together.
  return U32(static_cast<uint32_t>(b)) + U32(static_cast<uint32_t>(b >> 32));
}

TEST(Read, SampleValues) {
  struct Case {
    const char* name;
    std::string bytes;
    // Compared exactly, without a tolerance. That works because the scales are powers of two; the
    // one value that is not exact, 1/3, is narrowed to float the same way on both sides.
    std::vector<float> want;
  };
  // Bytes are low first: 00 00 80 in 24 bits is 0x800000, the lowest value, hence -1. That literal
  // is given its length because it contains zero bytes. Three channels of 16 bits make a 6-byte
  // frame, so 5 samples (10 bytes) give one frame and drop 4 bytes. In the case with two fmt
  // chunks, the first one's 8 bits would turn the two data bytes into two samples, so the single
  // 0.5 shows that the second one counts.
  const Case cases[] = {
      {"8-bit", Mono(1, 8, std::string{'\0', '\x80', '\xFF'}), {-1.0f, 0.0f, 0.9921875f}},
      {"16-bit", Mono(1, 16, PCM16({-32768, 16384, 32767})), {-1.0f, 0.5f, 32767.0f / 32768}},
      {"24-bit",
       Mono(1, 24, std::string("\x00\x00\x80\x00\x00\x40\xFF\xFF\xFF", 9)),
       {-1.0f, 0.5f, -1.0f / 8388608}},
      {"32-bit",
       Mono(1, 32, U32(0x80000000) + U32(0x40000000) + U32(0xFFFFFFFF)),
       {-1.0f, 0.5f, -0x1p-31f}},
      {"float 32, clamped",
       Mono(3, 32, F32(1.5f) + F32(-0.25f) + F32(-3.0f)),
       {1.0f, -0.25f, -1.0f}},
      {"float 64, narrowed", Mono(3, 64, F64(0.125) + F64(1.0 / 3)), {0.125f, float(1.0 / 3)}},
      {"extensible PCM", Mono(0xFFFE, 16, PCM16({16384}), 1), {0.5f}},
      {"extensible PCM 24-bit", Mono(0xFFFE, 24, std::string("\x00\x00\x40", 3), 1), {0.5f}},
      {"extensible float", Mono(0xFFFE, 32, F32(-0.5f), 3), {-0.5f}},
      {"extensible float 64", Mono(0xFFFE, 64, F64(0.75), 3), {0.75f}},
      {"odd length drops the last byte", Mono(1, 16, PCM16({8192}) + "\x01"), {0.25f}},
      {"shorter than a frame", Mono(1, 32, "abc"), {}},
      {"empty data", Mono(1, 16, ""), {}},
      {"stereo averaged",
       Riff(Chunk("fmt ", FmtBody(1, 2, 16000, 16)) +
            Chunk("data", PCM16({16384, -16384, 16384, 16384, -32768, -32768}))),
       {0.0f, 0.5f, -1.0f}},
      {"three channels, the partial frame dropped",
       Riff(Chunk("fmt ", FmtBody(1, 3, 16000, 16)) +
            Chunk("data", PCM16({3 * 1024, 3 * 2048, 3 * 4096, 1, 2}))),
       {(3 * 1024 + 3 * 2048 + 3 * 4096) / 3.0f / 32768}},
      {"LIST before fmt, odd size with its pad byte",
       Riff(Chunk("LIST", "INFOabc") + Chunk("fmt ", FmtBody(1, 1, 16000, 16)) +
            Chunk("data", PCM16({16384}))),
       {0.5f}},
      {"a later fmt replaces the first",
       Riff(Chunk("fmt ", FmtBody(1, 1, 16000, 8)) + Chunk("fmt ", FmtBody(1, 1, 16000, 16)) +
            Chunk("data", PCM16({16384}))),
       {0.5f}},
      {"an odd fmt body with its pad byte",
       Riff(Chunk("fmt ", FmtBody(1, 1, 16000, 16) + "x") + Chunk("data", PCM16({16384}))),
       {0.5f}},
      {"nothing after the first data chunk is read",
       Riff(kFmt16 + Chunk("data", PCM16({16384}) + "\x01") + "junk that is no chunk"),
       {0.5f}},
      {"data to the end of the stream",
       Riff(kFmt16 + ChunkHead("data", 0xFFFFFFFF) + PCM16({16384, -16384}) + "\x01"),
       {0.5f, -0.5f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpanReader r(c.bytes);
    // Declared outside the macro, whose statement has a scope of its own, so that the checks below
    // can see it.
    Audio a;
    ASSERT_NO_THROW(a = Read(r));
    EXPECT_EQ(a.Rate, 16000);
    EXPECT_EQ(a.Samples, c.want);
  }
}

TEST(Read, RatesAtTheBounds) {
  // Both bounds are themselves allowed; the second loop goes 1 Hz beyond each.
  for (uint32_t rate : {8000u, 384000u}) {
    std::string bytes = testing::Wav16(rate, 1, {100, 200});
    SpanReader r(bytes);
    Audio a = Read(r);
    EXPECT_EQ(a.Rate, rate);
    EXPECT_EQ(a.Samples.size(), 2u);
  }
  for (uint32_t rate : {7999u, 384001u}) {
    std::string bytes = testing::Wav16(rate, 1, {100, 200});
    EXPECT_EQ(TextOfRead(bytes), fmt::format("wav: unsupported format: sample rate {} Hz, "
                                             "outside 8000 to 384000",
                                             rate));
  }
}

TEST(Read, OverADescriptor) {
  // A pipe gives the bytes as it has them, and a data chunk that runs to its end.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // These own the two ends. FdReader merely borrows its descriptor, so rd has to stay in place
  // until Read is done.
  base::Fd rd(fds[0]), wr(fds[1]);
  std::vector<int16_t> samples(100'000);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<int16_t>(i % 2 ? 8192 : -8192);
  std::string bytes = Riff(kFmt16 + ChunkHead("data", 0xFFFFFFFF) + PCM16(samples));
  // Written from a second thread because a pipe commonly holds less than these 200,044 bytes: a
  // write on this thread would block with nobody reading.
  std::thread writer([&] {
    EXPECT_EQ(base::WriteAll(wr.get(), bytes), 0);
    // Closing the write end is what ends the stream. The data chunk declares no length, so without
    // this Read would wait for more bytes forever.
    wr.Reset();
  });
  FdReader r(rd.get());
  Audio a = Read(r);
  writer.join();
  ASSERT_EQ(a.Samples.size(), samples.size());
  // Even samples are -8192 and odd ones 8192, so the first and the last value show that neither
  // end was lost or shifted.
  EXPECT_EQ(a.Samples[0], -0.25f);
  EXPECT_EQ(a.Samples[99'999], 0.25f);

  // The descriptor is open, but for writing, so read fails with EBADF. It fails in the 12-byte
  // head, where the reader's own error passes unchanged.
  base::Fd closed(open("/dev/null", O_WRONLY));
  FdReader bad(closed.get());
  EXPECT_TRUE(base::ThrowsErrno([&] { Read(bad); }, EBADF));
}

TEST(Read16k, LengthBoundAndResample) {
  // 96,000 samples against a bound of 5 * 16,000 = 80,000.
  std::string six = testing::Silence16(16000, 6);
  SpanReader r6(six);
  std::exception_ptr e = base::Thrown([&] { Read16k(r6, 5); });
  EXPECT_TRUE(base::Is(e, ErrTooLong));
  EXPECT_EQ(base::TextOf(e), "wav: audio too long: 6 s, over 5 s");

  std::string five = testing::Silence16(16000, 5);
  SpanReader r5(five);
  // Exactly at the bound passes, and at 16 kHz the samples come back without resampling.
  EXPECT_EQ(Read16k(r5, 5).size(), 80'000u);
  // The bound counts at the file's own rate: 5 s at 44.1 kHz pass, one sample more does not.
  std::string at44 = testing::Silence16(44100, 5);
  SpanReader r44(at44);
  // 220,500 samples * 16,000 / 44,100 = 80,000.
  EXPECT_EQ(Read16k(r44, 5).size(), 80'000u);
  std::string over44 = testing::Wav16(44100, 1, std::vector<int16_t>(5 * 44100 + 1));
  SpanReader ro(over44);
  EXPECT_TRUE(base::Throws([&] { Read16k(ro, 5); }, ErrTooLong));
  // Read's own failures pass.
  SpanReader bad(std::string_view("RIFF"));
  // 4 of the 12 head bytes: Read throws before there is a length to check.
  EXPECT_TRUE(base::Throws([&] { Read16k(bad, 5); }, ErrTruncated));
}

TEST(Resample, CountsAndValues) {
  EXPECT_EQ(Resample(std::vector<float>(44100, 0.5f), 44100, 16000).size(), 16000u);
  // The count is 3 / 3 = 1, and that one sample is taken at position 0. The two after it are not
  // mixed in, since there is no filtering.
  EXPECT_EQ(Resample({0.1f, 0.2f, 0.3f}, 48000, 16000), std::vector<float>{0.1f});
  // A single input sample has no neighbour, so both output samples repeat it.
  EXPECT_EQ(Resample({0.7f}, 8000, 16000), (std::vector<float>{0.7f, 0.7f}));
  // Between two samples the value lies on the line between them; past the last it is the last.
  EXPECT_EQ(Resample({0.0f, 1.0f}, 8000, 16000), (std::vector<float>{0.0f, 0.5f, 1.0f, 1.0f}));
  // The output positions are 0, 0.5, 1, 1.5, 2 and 2.5; the last lies past the input and holds its
  // final value.
  EXPECT_EQ(Resample({0.0f, 1.0f, 0.0f}, 16000, 32000),
            (std::vector<float>{0.0f, 0.5f, 1.0f, 0.5f, 0.0f, 0.0f}));
  // 2.5 samples round away from zero to 3; 0.4 rounds to none.
  EXPECT_EQ(Resample({1, 2, 3, 4, 5}, 16000, 8000).size(), 3u);
  EXPECT_TRUE(Resample({1.0f}, 48000, 16000).empty());
  // A rate of 0 or less is turned away before it can be divided by.
  EXPECT_TRUE(Resample({1.0f}, 0, 16000).empty());
  EXPECT_TRUE(Resample({1.0f}, 16000, -1).empty());
  EXPECT_EQ(Resample({0.25f, 0.5f}, 16000, 16000), (std::vector<float>{0.25f, 0.5f}));
  EXPECT_TRUE(Resample({}, 8000, 16000).empty());
}

}  // namespace
}  // namespace quav::speech::wav
