/*
 * Hashes bytes into a SHA-256 digest, in one call or piece by piece. Sha256Hasher builds a State
 * in its own raw buffer; Update passes data to Feed, which hands whole 64-byte blocks to a block
 * function and keeps the remainder in the State. Finish goes through Close, which feeds the
 * padding by the same path and writes out the eight words. That spends the state, so nothing may
 * be fed or finished afterwards.
 */
#include "base/sha256.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/random.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace quav::base {

namespace {

// Release trees and stored files are hashed whole, so the block function is the hot loop: the
// processor's SHA instructions where it has them, a portable one otherwise.
struct State {
  uint32_t h[8];
  uint64_t bytes;
  // Bytes waiting in buf; Feed leaves it between 0 and 63.
  uint32_t fill;
  unsigned char buf[64];
};
// Sha256Hasher places a State in its 128-byte state_, so a larger one would overrun it.
static_assert(sizeof(State) <= 128);

constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// n must be 1 to 31: at 0 the left shift would be by 32, which is undefined.
inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void BlocksPortable(uint32_t h[8], const unsigned char* p, size_t blocks) {
  for (; blocks > 0; --blocks, p += 64) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
      // Big-endian on any host: bytes 61 62 63 80 load as 0x61626380. Each byte is widened to
      // unsigned first, as a high byte shifted by 24 would not fit an int.
      w[i] = uint32_t{p[4 * i]} << 24 | uint32_t{p[4 * i + 1]} << 16 | uint32_t{p[4 * i + 2]} << 8 |
             uint32_t{p[4 * i + 3]};
    }
    for (int i = 16; i < 64; ++i) {
      uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
    for (int i = 0; i < 64; ++i) {
      uint32_t t1 =
          k + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
      uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      k = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += k;
  }
}

#if defined(__x86_64__)

__attribute__((target("sha,sse4.1,ssse3"))) void BlocksSha(uint32_t h[8], const unsigned char* p,
                                                           size_t blocks) {
  // Reverses the bytes within each 32-bit lane, for the same big-endian load as in BlocksPortable.
  const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  // The instructions keep the state as ABEF and CDGH.
  __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0xB1);
  __m128i s1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4)), 0x1B);
  __m128i s0 = _mm_alignr_epi8(tmp, s1, 8);
  s1 = _mm_blend_epi16(s1, tmp, 0xF0);
  for (; blocks > 0; --blocks, p += 64) {
    const __m128i abef = s0, cdgh = s1;
    __m128i m[4];
    // Each pass does four rounds. m is a ring of the last four message vectors: m[g % 4] holds
    // words 4g to 4g+3.
    for (int g = 0; g < 16; ++g) {
      if (g < 4) {
        m[g] =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * g)), swap);
      }
      __m128i msg = _mm_add_epi32(
          m[g % 4], _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRound + 4 * g)));
      // Two rounds use the low two lanes of msg and yield the new ABEF; the old ABEF becomes CDGH.
      // So s0 and s1 swap roles here and swap back in the second call below.
      s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
      if (g >= 3 && g < 15) {
        __m128i& next = m[(g + 1) % 4];
        // Adds the words seven back: for words 16 to 19, at g = 3, the shift by 4 bytes picks
        // words 9 to 12 out of m[2] and m[3].
        next = _mm_add_epi32(next, _mm_alignr_epi8(m[g % 4], m[(g + 3) % 4], 4));
        next = _mm_sha256msg2_epu32(next, m[g % 4]);
      }
      s0 = _mm_sha256rnds2_epu32(s0, s1, _mm_shuffle_epi32(msg, 0x0E));
      // Begins the vector needed three passes on. It overwrites the one just read by the shift
      // above, so it must come after it; from g = 13 no later pass needs one.
      if (g >= 1 && g < 13) m[(g + 3) % 4] = _mm_sha256msg1_epu32(m[(g + 3) % 4], m[g % 4]);
    }
    s0 = _mm_add_epi32(s0, abef);
    s1 = _mm_add_epi32(s1, cdgh);
  }
  // Undoes the shuffles made on entry, so h is again in the order a to h.
  tmp = _mm_shuffle_epi32(s0, 0x1B);
  s1 = _mm_shuffle_epi32(s1, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_blend_epi16(tmp, s1, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), _mm_alignr_epi8(s1, tmp, 8));
}

bool HasSha() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool ssse3 = (c & (1u << 9)) != 0, sse41 = (c & (1u << 19)) != 0;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return ssse3 && sse41 && (b & (1u << 29)) != 0;
}

#endif

using BlocksFn = void (*)(uint32_t*, const unsigned char*, size_t);

BlocksFn Blocks() {
#if defined(__x86_64__)
  // The processor is asked once, at the first call; later calls reuse the answer.
  static const BlocksFn fn = HasSha() ? BlocksSha : BlocksPortable;
  return fn;
#else
  return BlocksPortable;
#endif
}

State& Of(unsigned char* raw) { return *reinterpret_cast<State*>(raw); }

void Init(State& s) {
  s = State{};
  std::memcpy(s.h, kInit, sizeof kInit);
}

void Feed(State& s, BlocksFn blocks, const unsigned char* p, size_t n) {
  s.bytes += n;
  if (s.fill > 0) {
    size_t take = std::min<size_t>(n, 64 - s.fill);
    std::memcpy(s.buf + s.fill, p, take);
    s.fill += static_cast<uint32_t>(take);
    p += take;
    n -= take;
    // Still short of a block: all input is in buf, and going on would reset fill and lose it.
    if (s.fill < 64) return;
    blocks(s.h, s.buf, 1);
    s.fill = 0;
  }
  if (n >= 64) {
    blocks(s.h, p, n / 64);
    p += n / 64 * 64;
    n %= 64;
  }
  std::memcpy(s.buf, p, n);
  s.fill = static_cast<uint32_t>(n);
}

Sha256Digest Close(State& s, BlocksFn blocks) {
  // Taken before the padding is fed, since Feed adds the padding to bytes too.
  const uint64_t bits = s.bytes * 8;
  unsigned char pad[72] = {0x80};
  // The 0x80 byte, zeros and 8-byte length must end on a block boundary. With fill 3, len is 53
  // and 3 + 53 + 8 = 64; with fill 60 the length no longer fits, so len is 60 and the total is
  // 128. The longest case, fill 56, uses all 72 bytes of pad.
  size_t len = (s.fill < 56 ? 56 : 120) - s.fill;
  for (int i = 0; i < 8; ++i) pad[len + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
  Feed(s, blocks, pad, len + 8);
  Sha256Digest d;
  for (int i = 0; i < 8; ++i) {
    d[4 * i] = static_cast<uint8_t>(s.h[i] >> 24);
    d[4 * i + 1] = static_cast<uint8_t>(s.h[i] >> 16);
    d[4 * i + 2] = static_cast<uint8_t>(s.h[i] >> 8);
    d[4 * i + 3] = static_cast<uint8_t>(s.h[i]);
  }
  return d;
}

}  // namespace

Sha256Digest Sha256(std::string_view data) {
  Sha256Hasher h;
  h.Update(data);
  return h.Finish();
}

std::string Sha256Hex(std::string_view data) { return Hex(Sha256(data)); }

Sha256Hasher::Sha256Hasher() { Init(*new (state_) State); }

void Sha256Hasher::Update(std::string_view data) {
  Feed(Of(state_), Blocks(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

Sha256Digest Sha256Hasher::Finish() { return Close(Of(state_), Blocks()); }

namespace internal {

Sha256Digest Sha256Portable(std::string_view data) {
  State s;
  Init(s);
  Feed(s, BlocksPortable, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return Close(s, BlocksPortable);
}

}  // namespace internal

}  // namespace quav::base
