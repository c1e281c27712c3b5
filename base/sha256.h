// SHA-256, by the processor's SHA instructions where it has them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quav::base {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest Sha256(std::string_view data);

// The 64 lowercase hexadecimal digits of the digest.
std::string Sha256Hex(std::string_view data);

// Incremental hashing, for data fed in pieces.
class Sha256Hasher {
 public:
  Sha256Hasher();
  void Update(std::string_view data);
  Sha256Digest Finish();

 private:
  alignas(16) unsigned char state_[128];
};

namespace internal {
// The same digest by the portable block function alone, for tests on any processor.
Sha256Digest Sha256Portable(std::string_view data);
}  // namespace internal

}  // namespace quav::base
