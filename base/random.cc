/*
 * Draws random bytes from libsodium and spells bytes as hexadecimal text. RandomBytes sets the
 * library up before it draws, and RandomHex goes through it.
 */
#include "base/random.h"

#include <sodium.h>

#include "base/error.h"

namespace quav::base {

namespace {
void EnsureSodium() {
  // Runs once, on the first call, even when several threads arrive together. sodium_init gives 1
  // when it was done already, which also counts as ready.
  static const bool ready = sodium_init() >= 0;
  if (!ready) Fatal("base: the secure random source cannot be initialised");
}
}  // namespace

std::string RandomBytes(size_t n) {
  EnsureSodium();
  std::string out(n, '\0');
  randombytes_buf(out.data(), n);
  return out;
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, since a negative char would index outside the table.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string Hex(std::span<const uint8_t> bytes) {
  return Hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string RandomHex(size_t n) { return Hex(RandomBytes(n)); }

}  // namespace quav::base
