/*
 * Reads minisign keys and signatures and ties them to fetching, so that a document is handed on
 * after its signature has passed, or with a stated reason why it was not checked. ParsePublicKey
 * yields the key that Verify compares ids with and checks both signatures against. ReadSigned
 * fetches a document, then its signature, and calls Verify. Its errors fall in two groups:
 * ErrUnread for a fetch that failed, and a plain "refused" error for a signature that is absent or
 * does not hold.
 */
#include "app/internal/release/sign.h"

#include <fmt/format.h>
#include <sodium.h>

#include <cstring>
#include <vector>

#include "app/port/errors.h"
#include "base/base64.h"
#include "base/quote.h"

namespace quav::release {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::strchr(" \t\r\n\v\f", s.front()) != nullptr) s.remove_prefix(1);
  while (!s.empty() && std::strchr(" \t\r\n\v\f", s.back()) != nullptr) s.remove_suffix(1);
  return s;
}

// The views point into text, which must outlive them. A final newline adds no empty line, but
// blank lines inside are kept: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
  }
  return out;
}

std::string HexUpper(const uint8_t* b, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += fmt::format("{:02X}", b[i]);
  return out;
}

}  // namespace

// The first line that is neither blank nor an untrusted comment is taken as the key; lines after
// it are not looked at.
PublicKey ParsePublicKey(std::string_view text) {
  std::string_view key_line;
  for (std::string_view line : Lines(Trim(text))) {
    line = Trim(line);
    if (line.empty() || line.starts_with("untrusted comment:")) continue;
    key_line = line;
    break;
  }
  std::string raw;
  // The 42 bytes are a 2-byte algorithm, the 8-byte key id and the 32-byte key, hence the offsets
  // 2 and 10 below.
  if (key_line.empty() || !base::DecodeBase64(key_line, raw) || raw.size() != 42 ||
      raw.compare(0, 2, "Ed") != 0) {
    throw base::Error("release: not a minisign public key");
  }
  PublicKey k;
  std::memcpy(k.ID.data(), raw.data() + 2, 8);
  std::memcpy(k.Key.data(), raw.data() + 10, 32);
  return k;
}

// The checks run from shape to key id, algorithm, file signature and comment signature, so each
// kind of failure gets its own text. The comment is returned after both signatures have held.
std::string Verify(std::string_view data, std::string_view signature, const PublicKey& key) {
  std::vector<std::string_view> lines;
  for (std::string_view line : Lines(signature)) {
    if (!line.empty()) lines.push_back(line);
  }
  std::string sig;
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with("trusted comment: ") || !base::DecodeBase64(lines[1], sig) ||
      sig.size() != 74) {
    throw base::Error("release: not a minisign signature");
  }
  const auto* s = reinterpret_cast<const uint8_t*>(sig.data());
  if (std::memcmp(s + 2, key.ID.data(), 8) != 0) {
    throw base::Error(fmt::format("release: signed by key {}, not by the key this quav trusts ({})",
                                  HexUpper(s + 2, 8), HexUpper(key.ID.data(), 8)));
  }
  std::string_view algorithm(sig.data(), 2);
  // Declared outside the branch because message may point at it until the signature is checked.
  // Its 64 bytes make the hash BLAKE2b-512.
  unsigned char digest[crypto_generichash_BYTES_MAX];
  const unsigned char* message = reinterpret_cast<const unsigned char*>(data.data());
  unsigned long long message_len = data.size();
  if (algorithm == "ED") {
    crypto_generichash(digest, sizeof digest, message, data.size(), nullptr, 0);
    message = digest;
    message_len = sizeof digest;
  } else if (algorithm != "Ed") {
    throw base::Error(
        fmt::format("release: unknown signature algorithm {}", base::Quote(algorithm)));
  }
  if (crypto_sign_verify_detached(s + 10, message, message_len, key.Key.data()) != 0) {
    throw base::Error(
        "release: the signature does not match: the file was changed, or signed by another key");
  }
  std::string_view comment = lines[2].substr(std::string_view("trusted comment: ").size());
  std::string global;
  if (!base::DecodeBase64(lines[3], global) || global.size() != 64) {
    throw base::Error("release: not a minisign signature");
  }
  // The second signature covers the 64 signature bytes followed by the comment, which binds the
  // comment to this one signature: "the comment" makes a message of 64 + 11 = 75 bytes.
  std::string signed_comment(reinterpret_cast<const char*>(s + 10), 64);
  signed_comment.append(comment);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global.data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), key.Key.data()) != 0) {
    throw base::Error("release: the trusted comment was changed");
  }
  return std::string(comment);
}

Signed ReadSigned(const base::Context& ctx, const FetchFn& fetch, std::string_view name,
                  int64_t max_bytes, const std::optional<PublicKey>& key) {
  Signed out;
  try {
    out.data = fetch(ctx, name, max_bytes, nullptr);
  } catch (const std::exception& e) {
    // The cause is wrapped along with ErrUnread, so a caller can still ask port::IsNotExist about
    // it.
    throw base::Error(ErrUnread,
                      fmt::format("{}: the release index's {} cannot be read: {}", ErrUnread.text,
                                  name, e.what()),
                      std::current_exception());
  }
  // Without a key the signature file is not even fetched.
  if (!key) {
    out.unchecked = "no update.key is set";
    return out;
  }
  const std::string sig_name = std::string(name) + ".minisig";
  std::string sig;
  try {
    sig = fetch(ctx, sig_name, kSignatureMax, nullptr);
  } catch (const std::exception& e) {
    // A signature that does not exist counts as a refusal, not as ErrUnread: the index answered,
    // but with an unsigned document. Other fetch failures say nothing about the document and stay
    // ErrUnread.
    if (port::IsNotExist(e)) {
      throw base::Error(
          fmt::format("{} refused: the index carries no signature (no {})", name, sig_name));
    }
    throw base::Error(
        ErrUnread,
        fmt::format("{}: the signature of {} cannot be read: {}", ErrUnread.text, name, e.what()),
        std::current_exception());
  }
  try {
    Verify(out.data, sig, *key);
  } catch (const base::Error& e) {
    throw base::Error(fmt::format("{} refused: {}", name, e.text()));
  }
  return out;
}

}  // namespace quav::release
