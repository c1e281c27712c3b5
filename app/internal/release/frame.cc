/*
 * Compresses a body into one zstd frame against an optional prefix and streams such a frame back
 * out through a callback. Both directions reference the prefix rather than load it as a trained
 * dictionary, so the decoder must be given the same bytes as the encoder. Each call makes its own
 * context, freed on every way out, and shares no state with other calls. Library failures go
 * through Check and become base::Error.
 */
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getCParams, to see when the long mode is needed
#include "app/internal/release/frame.h"

#include <zstd.h>

#include <algorithm>
#include <memory>

#include "base/error.h"

namespace quav::release {
namespace {

constexpr int kMinWindowLog = 10;     // 1 KiB
constexpr int kMaxWindowLog = 29;     // 512 MiB
// Without raising this limit the decoder would refuse windows above its default of 128 MiB, which
// CompressFrame can produce.
constexpr int kDecodeWindowLog = 31;  // 2 GiB

struct CFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// The library returns sizes and error codes in the same size_t, so a result must pass here before
// it is used as a length.
void Check(size_t rc, const char* what) {
  if (ZSTD_isError(rc)) {
    throw base::Error(std::string("zstd: ") + what + ": " + ZSTD_getErrorName(rc));
  }
}

}  // namespace

int FrameLevel() { return 19; }

std::string CompressFrame(std::string_view body, std::string_view dict) {
  std::unique_ptr<ZSTD_CCtx, CFree> c(ZSTD_createCCtx());
  if (!c) throw base::Error("zstd: no memory for an encoder");
  const uint64_t span = body.size() + dict.size();
  // Finds the smallest window that holds body and prefix together: 1024 bytes keep log 10, 1500
  // give 11, and 600 MiB stop at 29.
  int log = kMinWindowLog;
  while (log < kMaxWindowLog && (uint64_t{1} << log) < span) ++log;
  Check(ZSTD_CCtx_setParameter(c.get(), ZSTD_c_compressionLevel, FrameLevel()), "level");
  Check(ZSTD_CCtx_setParameter(c.get(), ZSTD_c_windowLog, log), "window");
  Check(ZSTD_CCtx_setParameter(c.get(), ZSTD_c_checksumFlag, 1), "checksum");
  Check(ZSTD_CCtx_setParameter(c.get(), ZSTD_c_nbWorkers, 0), "workers");
  if (!dict.empty()) {
    // As the reference tool does for a patch: where the window is longer than the level's match
    // finder can search back, the long-distance matcher finds the base's far copies.
    ZSTD_compressionParameters p = ZSTD_getCParams(FrameLevel(), body.size(), dict.size());
    // From btlazy2 on, the match finder keeps a binary tree with two links per position, so its
    // table reaches back half as many positions, hence one less in the log.
    unsigned cycle = p.chainLog - (p.strategy >= ZSTD_btlazy2 ? 1 : 0);
    if (static_cast<unsigned>(log) > cycle) {
      Check(ZSTD_CCtx_setParameter(c.get(), ZSTD_c_enableLongDistanceMatching, 1), "long");
    }
    // The prefix is referenced, not copied, and serves only the next frame, so dict has to stay
    // alive until ZSTD_compress2 returns.
    Check(ZSTD_CCtx_refPrefix(c.get(), dict.data(), dict.size()), "dictionary");
  }
  std::string out(ZSTD_compressBound(body.size()), '\0');
  size_t n = ZSTD_compress2(c.get(), out.data(), out.size(), body.data(), body.size());
  Check(n, "compress");
  out.resize(n);
  return out;
}

int64_t DecodeFrame(std::string_view frame, std::string_view dict, int64_t max,
                    const std::function<void(std::string_view)>& sink) {
  std::unique_ptr<ZSTD_DCtx, DFree> d(ZSTD_createDCtx());
  if (!d) throw base::Error("zstd: no memory for a decoder");
  Check(ZSTD_DCtx_setParameter(d.get(), ZSTD_d_windowLogMax, kDecodeWindowLog), "window");
  if (!dict.empty()) Check(ZSTD_DCtx_refPrefix(d.get(), dict.data(), dict.size()), "dictionary");
  const size_t kOut = ZSTD_DStreamOutSize();
  std::unique_ptr<char[]> buf(new char[kOut]);
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  int64_t written = 0;
  bool ended = false;
  // Reaching exactly max does not end the loop, because the end of the frame must still be seen.
  while (written <= max) {
    ZSTD_outBuffer out{buf.get(), kOut, 0};
    size_t rc = ZSTD_decompressStream(d.get(), &out, &in);
    Check(rc, "decode");
    if (out.pos > 0) {
      // Cuts the last piece at one byte past the limit: with max 10 and 64 bytes decoded, sink
      // gets 11 and the answer is 11, which tells the caller the frame was too long.
      size_t take = static_cast<size_t>(std::min<int64_t>(out.pos, max + 1 - written));
      sink(std::string_view(buf.get(), take));
      written += static_cast<int64_t>(take);
    }
    if (rc == 0) {
      ended = true;
      break;
    }
    // All input taken and the output not full: the frame stops short.
    if (in.pos == in.size && out.pos < out.size) break;
  }
  // Stopping for too much output is not an error here; running out of input before the frame's end
  // is, and that includes empty input.
  if (!ended && written <= max) throw base::Error("zstd: decode: the frame is cut short");
  return written;
}

}  // namespace quav::release
