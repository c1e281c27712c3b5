// The memory export document: the account's memories as one JSON file, and the parts an import
// sends it in.
//
//   client::MemoryDocument doc = c.ExportDocument(ctx, 30s);
//   client::WriteExportFile(path, client::EncodeDocument(doc));
//
//   std::vector<std::string> parts = client::ImportParts(base::ReadRegularFile(path, limit));
//   client::ImportPreview p = c.PreviewImport(ctx, 30s, parts);  // shown to the person
//   c.ImportPreviewed(ctx, 30s, parts, p.fingerprints, next_command_id);
//
// The export is paged out under a per-call limit and written owner-only by an atomic replace; the
// file is read back strictly, bounded at 256 MiB, and split into parts of at most 500 memories and
// 512 KiB measured exactly, each previewed and imported under its fingerprint (fuzzed by
// client_memdoc_fuzz).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/pkg/client/client.h"
#include "base/error.h"
#include "server/api/model/memory.h"

namespace quav::client {

// {"schema_version":1,"exported_at":"...","memories":[...]}: the three keys always, in this
// order; memories as the server paged them.
struct MemoryDocument {
  int64_t SchemaVersion = 0;
  std::string ExportedAt;
  std::vector<std::shared_ptr<api::ExportedMemory>> Memories;
};

// A memory that does not fit a part even alone.
inline constexpr base::Sentinel ErrSingleMemoryTooLarge{"single memory exceeds 512 KiB"};

// The export's page size, and the most memories and bytes of one import part.
inline constexpr int32_t kExportPageSize = 500;
inline constexpr size_t kPartMemories = 500;
inline constexpr size_t kPartBytes = 524288;
// The largest document ImportParts reads; callers reading the file bound their read with it.
inline constexpr size_t kMaxImportDocumentBytes = size_t{256} << 20;

// The compact JSON of the document, as request bodies are encoded (an import part is this
// text of a document holding a run of the memories).
std::string EncodeDocument(const MemoryDocument& doc);

// Writes the export file with owner-only permission: a temporary file beside the path, renamed
// over it, so that a failed write leaves any earlier file as it was. Throws ErrnoError.
void WriteExportFile(const std::string& path, std::string_view data);

// The parts of a document, in order, each the compact document of a run of at most 500
// consecutive memories and at most 524288 bytes; a document without memories is one part, its
// frame. Makes no call. Throws base::Error: "invalid document: <why>" (also for unknown keys and
// a document over kMaxImportDocumentBytes), "schema_version must be 1, not <n>", or one of kind
// ErrSingleMemoryTooLarge.
std::vector<std::string> ImportParts(std::string_view data);

// The overall fingerprint of the part fingerprints: the SHA-256 of their bytes in order, nothing
// between them, as 64 lowercase hexadecimal digits.
std::string ImportFingerprint(const std::vector<std::string>& fingerprints);

// PreviewImport's answer: one fingerprint per part, in part order, and the counts summed over
// the parts with the overall fingerprint.
struct ImportPreview {
  std::vector<std::string> fingerprints;
  api::PreviewMemoryImportResult combined;
};

}  // namespace quav::client
