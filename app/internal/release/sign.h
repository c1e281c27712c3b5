// Minisign signatures and signed documents. The documents of a release index that decide what an
// install runs (the channel file, each release's manifest, its notes) are signed by the publisher
// with minisign, each beside its document as <name>.minisig, in either of minisign's forms:
// "Ed" (Ed25519 over the file) and "ED" (Ed25519 over its BLAKE2b-512 digest), both with a
// signed trusted comment. Ed25519 and BLAKE2b from libsodium.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/port/desktop.h"
#include "base/context.h"
#include "base/error.h"

namespace quav::release {

// Every failure to fetch a signed document or its signature wraps it, so that an index that
// cannot be reached is told apart from a document that is refused.
inline constexpr base::Sentinel ErrUnread{"unread"};

struct PublicKey {
  std::array<uint8_t, 8> ID{};    // the key id that signatures name
  std::array<uint8_t, 32> Key{};  // the Ed25519 public key
};

// A key as minisign writes it: the Base64 line, alone or after its "untrusted comment:" line.
PublicKey ParsePublicKey(std::string_view text);

// Checks a signature file's four lines over data with the key; answers the trusted comment.
std::string Verify(std::string_view data, std::string_view signature, const PublicKey& key);

// The largest signature file fetched.
inline constexpr int64_t kSignatureMax = 64 << 10;

// Reads one file of the release index: (context, name, at most this many bytes, progress); a
// file the index does not have fails so that port::IsNotExist holds.
using FetchFn =
    std::function<std::string(const base::Context& ctx, std::string_view name, int64_t max_bytes,
                              const port::FetchProgressFn& progress)>;

struct Signed {
  std::string data;
  std::string unchecked;  // why the signature was not checked; empty when it was
};

// Fetches a document and, with a key, its signature, and checks it; without a key the data comes
// with the reason "no update.key is set".
Signed ReadSigned(const base::Context& ctx, const FetchFn& fetch, std::string_view name,
                  int64_t max_bytes, const std::optional<PublicKey>& key);

}  // namespace quav::release
