// Blobs: content-addressed, reference-counted byte strings kept in chunks of 64 KiB, shared
// between equal contents and equal chunks.
#include <fmt/format.h>

#include "app/internal/store/store.h"
#include "base/sha256.h"

namespace quav::store {

namespace {

// Reading joins parts of whatever length, so another size would leave stored blobs readable, but
// new contents would no longer share full chunks with them.
constexpr size_t kChunk = 65536;

[[noreturn]] void NotFound(std::string_view sha) {
  throw base::Error(ErrBlobNotFound, fmt::format("{}: {}", ErrBlobNotFound.text, sha));
}

}  // namespace

std::string Tx::PutBlob(std::string_view content) {
  const std::string sha = base::Sha256Hex(content);
  bool exists = false;
  Query("SELECT 1 FROM blob WHERE sha = ?", {sha}, [&](const Row&) { exists = true; });
  if (exists) {
    // The chunks are left alone: their counts follow the rows of blob_part, and this adds none.
    Exec("UPDATE blob SET refs = refs + 1 WHERE sha = ?", sha);
    return sha;
  }
  Exec("INSERT INTO blob(sha, size, refs) VALUES (?, ?, 1)", sha,
       static_cast<int64_t>(content.size()));
  size_t off = 0;
  int64_t k = 0;
  // The body runs once even for empty content, which so gets one part naming the empty chunk.
  do {
    const std::string_view chunk = content.substr(off, kChunk);
    const std::string chunk_sha = base::Sha256Hex(chunk);
    Exec(
        "INSERT INTO blob_chunk(sha, bytes, refs) VALUES (?, ?, 1)\nON CONFLICT(sha) DO UPDATE SET "
        "refs = refs + 1",
        chunk_sha, Binary{chunk});
    Exec("INSERT INTO blob_part(blob_sha, idx, chunk_sha) VALUES (?, ?, ?)", sha, k, chunk_sha);
    off += chunk.size();
    ++k;
  } while (off < content.size());
  return sha;
}

std::string Tx::GetBlob(std::string_view sha) {
  std::optional<int64_t> size;
  Query("SELECT size FROM blob WHERE sha = ?", {sha}, [&](const Row& r) { size = r.Int64(0); });
  // The optional separates a missing blob from a stored one of size 0, which returns an empty
  // string.
  if (!size) NotFound(sha);
  std::string out;
  out.reserve(static_cast<size_t>(*size > 0 ? *size : 0));
  Query(
      "SELECT c.bytes FROM blob_part p JOIN blob_chunk c ON c.sha = p.chunk_sha\nWHERE "
      "p.blob_sha = ? ORDER BY p.idx",
      {sha}, [&](const Row& r) { out += r.Bytes(0); });
  return out;
}

void Tx::ReleaseBlob(std::string_view sha) {
  std::optional<int64_t> refs;
  Query("SELECT refs FROM blob WHERE sha = ?", {sha}, [&](const Row& r) { refs = r.Int64(0); });
  if (!refs) NotFound(sha);
  if (*refs > 1) {
    Exec("UPDATE blob SET refs = refs - 1 WHERE sha = ?", sha);
    return;
  }
  // The list is read before the blob row is deleted, as the parts go with it. It holds one entry
  // per part, so a chunk named twice is lowered twice below.
  std::vector<std::string> chunks;
  Query("SELECT chunk_sha FROM blob_part WHERE blob_sha = ?", {sha},
        [&](const Row& r) { chunks.push_back(r.Text(0)); });
  Exec("DELETE FROM blob WHERE sha = ?", sha);
  for (const auto& c : chunks) Exec("UPDATE blob_chunk SET refs = refs - 1 WHERE sha = ?", c);
  // Runs after all the counts are lowered, so chunks that another blob still names stay above 0
  // and are kept.
  Exec("DELETE FROM blob_chunk WHERE refs = 0");
}

}  // namespace quav::store
