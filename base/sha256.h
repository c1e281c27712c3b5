// SHA-256 (libsodium).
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

}  // namespace quav::base
