/*
 * One encoder and one decoder serve both alphabets; the public functions pick the alphabet and
 * settle the padding. Encoding appends to the caller's string, while decoding clears it first and
 * may leave some bytes in it when it answers false.
 */
#include "base/base64.h"

#include <cstdint>

namespace quav::base {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

void Append(std::string& out, std::string_view bytes, const char* alphabet, bool pad) {
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters. Without padding this
  // is at most two too many.
  out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
  // The step through unsigned char matters where char is signed: 0xFB would otherwise widen with
  // its high bits set and spoil the whole group.
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    out.push_back(alphabet[v & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest == 0) return;
  // The missing bytes count as zero. For "f", 0x66, v is 0x660000 and its top two values are 25
  // and 32, "Zg".
  uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
  out.push_back(alphabet[v >> 18]);
  out.push_back(alphabet[v >> 12 & 63]);
  if (rest == 2) {
    out.push_back(alphabet[v >> 6 & 63]);
  } else if (pad) {
    out.push_back('=');
  }
  if (pad) out.push_back('=');
}

// The value of an alphabet character, or -1.
int Value(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

// Decodes groups of up to four characters of which the last may be short (two or three
// characters); `text` holds no padding.
bool DecodeGroups(std::string_view text, bool url, std::string& out) {
  out.clear();
  // A lone last character carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return false;
  out.reserve(text.size() / 4 * 3 + 2);
  for (size_t i = 0; i < text.size(); i += 4) {
    size_t n = text.size() - i < 4 ? text.size() - i : 4;
    int v[4] = {0, 0, 0, 0};
    for (size_t k = 0; k < n; ++k) {
      v[k] = Value(text[i + k], url);
      if (v[k] < 0) return false;
    }
    out.push_back(static_cast<char>(v[0] << 2 | v[1] >> 4));
    // Two characters carry 12 bits for one byte, so the low four must be zero: "Zg" ends in 32 and
    // passes, "Zh" ends in 33 and fails.
    if (n == 2) return (v[1] & 15) == 0;
    out.push_back(static_cast<char>((v[1] & 15) << 4 | v[2] >> 2));
    if (n == 3) return (v[2] & 3) == 0;
    out.push_back(static_cast<char>((v[2] & 3) << 6 | v[3]));
  }
  return true;
}

}  // namespace

void AppendBase64(std::string& out, std::string_view bytes) { Append(out, bytes, kStd, true); }

bool DecodeBase64(std::string_view text, std::string& out) {
  out.clear();
  // DecodeGroups accepts a short last group, so without this check "Zg" would pass with its
  // padding missing.
  if (text.size() % 4 != 0) return false;
  // Strip the padding of the last group; padding anywhere else is a character outside the
  // alphabet.
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // At most two signs were stripped, so "====" still brings two here, where Value refuses them.
  return DecodeGroups(text.substr(0, text.size() - pad), false, out);
}

void AppendBase64RawURL(std::string& out, std::string_view bytes) {
  Append(out, bytes, kURL, false);
}

bool DecodeBase64RawURL(std::string_view text, std::string& out) {
  return DecodeGroups(text, true, out);
}

}  // namespace quav::base
