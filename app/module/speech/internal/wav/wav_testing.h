// WAV files made by tests: chunks, "fmt " bodies and whole files, little-endian as the format
// has them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quav::speech::wav::testing {

inline std::string U16(uint16_t v) { return {char(v & 0xFF), char(v >> 8)}; }
inline std::string U32(uint32_t v) {
  return {char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char(v >> 24)};
}

// A chunk with the size of its body, and the pad byte after a body of odd size.
inline std::string Chunk(std::string_view id, std::string_view body) {
  std::string c = std::string(id) + U32(static_cast<uint32_t>(body.size())) + std::string(body);
  if (body.size() % 2 == 1) c += '\0';
  return c;
}

// A chunk header alone, declaring size bytes.
inline std::string ChunkHead(std::string_view id, uint32_t size) {
  return std::string(id) + U32(size);
}

// A "fmt " body: 16 bytes, or 40 for the extensible tag (0xFFFE) with its subformat tag.
inline std::string FmtBody(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits,
                           uint16_t subformat = 0) {
  uint16_t align = static_cast<uint16_t>(channels * bits / 8);
  std::string b = U16(tag) + U16(channels) + U32(rate) + U32(rate * align) + U16(align) + U16(bits);
  if (tag == 0xFFFE) {
    b += U16(22) + U16(bits) + U32(0) + U16(subformat) + std::string(14, '\x01');
  }
  return b;
}

// "RIFF", a size, "WAVE" and the chunks.
inline std::string Riff(std::string_view chunks) {
  return "RIFF" + U32(static_cast<uint32_t>(4 + chunks.size())) + "WAVE" + std::string(chunks);
}

// 16-bit samples as bytes.
inline std::string PCM16(const std::vector<int16_t>& samples) {
  std::string b;
  b.reserve(samples.size() * 2);
  for (int16_t s : samples) b += U16(static_cast<uint16_t>(s));
  return b;
}

// A whole 16-bit PCM file of the samples (interleaved when channels > 1).
inline std::string Wav16(uint32_t rate, uint16_t channels, const std::vector<int16_t>& samples) {
  return Riff(Chunk("fmt ", FmtBody(1, channels, rate, 16)) + Chunk("data", PCM16(samples)));
}

// A 16-bit mono file of `seconds` of silence at the rate.
inline std::string Silence16(uint32_t rate, double seconds) {
  return Wav16(rate, 1, std::vector<int16_t>(static_cast<size_t>(rate * seconds), 0));
}

}  // namespace quav::speech::wav::testing
