// Cryptographic random bytes (libsodium) and lowercase hexadecimal text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quav::base {

// n bytes from the system's secure random source.
std::string RandomBytes(size_t n);

// Lowercase hexadecimal of the bytes: two digits per byte.
std::string Hex(std::string_view bytes);
std::string Hex(std::span<const uint8_t> bytes);

// The hexadecimal text of n random bytes (2n digits).
std::string RandomHex(size_t n);

}  // namespace quav::base
