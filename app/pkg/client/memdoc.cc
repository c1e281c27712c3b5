// The memory export document both ways: paged out of the account into one document, and read
// back, split into parts that each fit one request, previewed and imported part by part.
#include "app/pkg/client/memdoc.h"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/pkg/client/client.h"
#include "app/pkg/client/error.h"
#include "app/pkg/client/ops.h"
#include "app/pkg/client/typed.h"
#include "base/ascii.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/file.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/sha256.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/memory.h"
#include "server/api/routes/routes.h"

namespace quav::client {
namespace {

using base::json::Token;

// Runs one call to the host under a deadline of its own, the limit from now, inside ctx.
template <class Fn>
auto within(const base::Context& ctx, base::Duration limit, Fn&& call) {
  // The limit counts for one call, not for a whole operation: an export of ten pages under 30 s
  // gives each page its own 30 s.
  base::Context bounded = ctx.WithTimeout(limit);
  return call(bounded);
}

// Sends one part as a write. The request is taken by value because the write meta is filled in
// here, and the id source is asked once per part, so every part goes out under an id drawn for it
// alone. A missing source is refused before any request is made.
api::ImportMemoriesResult importPart(const Client& c, const base::Context& ctx,
                                     base::Duration limit, const CommandIDSource& command_id,
                                     api::ImportMemoriesRequest request) {
  if (!command_id) throw base::Error(ErrWriteRequiresCommandID);
  request.WriteMeta = std::make_shared<api::WriteMeta>();
  request.WriteMeta->CommandID = command_id();
  return within(ctx, limit, [&](const base::Context& bounded) {
    return Write<api::ImportMemoriesResult>(c, bounded, request, ops::memory_ImportMemories());
  });
}

// Adds the prefix in one place for both kinds of failure in ImportParts, the size bound and
// whatever ReadDocument throws.
[[noreturn]] void Invalid(std::string_view why) {
  throw base::Error(fmt::format("invalid document: {}", why));
}

// Why a document cannot be read; ImportParts puts "invalid document: " before it.
[[noreturn]] void Refuse(std::string why) { throw base::Error(std::move(why)); }

// A member name of the document: its own, or the same ignoring ASCII case, as the record
// codec matches the memories' members.
bool Names(std::string_view key, std::string_view name) {
  return key == name || base::EqualFoldAscii(key, name);
}

// The document's first JSON value, strictly: an object of the three keys at most, every memory
// an object of the exported memory's members only.
MemoryDocument ReadDocument(std::string_view data) {
  // A key that is absent leaves its default. Without schema_version the number stays 0, which
  // ImportParts then refuses; without exported_at the text stays empty and is accepted.
  MemoryDocument doc;
  base::json::Reader r(data);
  if (r.Next() != Token::kBeginObject) Refuse("the document is not a JSON object");
  // Each branch must consume its whole value, so that the next token is again a key or the closing
  // brace. The loop ends at that brace, so text after the object is not read.
  for (Token t = r.Next(); t != Token::kEndObject; t = r.Next()) {
    std::string key = r.Str();
    if (Names(key, "schema_version")) {
      t = r.Next();
      // A null keeps what the field already held. If a key is repeated, the later number replaces
      // the earlier one.
      if (t == Token::kNull) continue;
      std::optional<int64_t> n;
      // Both a quoted "1" and a number such as 1.5 leave n empty and are refused below.
      if (t == Token::kNumber) n = base::json::ParseInt64(r.NumberText());
      if (!n) Refuse("schema_version is not a whole number");
      doc.SchemaVersion = *n;
    } else if (Names(key, "exported_at")) {
      t = r.Next();
      if (t == Token::kNull) continue;
      if (t != Token::kString) Refuse("exported_at is not a string");
      doc.ExportedAt = r.Str();
    } else if (Names(key, "memories")) {
      // Cleared before the value is looked at, so a repeated key replaces the list instead of
      // adding to it, and a null empties it.
      doc.Memories.clear();
      t = r.Next();
      if (t == Token::kNull) continue;
      if (t != Token::kBeginArray) Refuse("memories is not an array");
      while (r.Peek() != Token::kEndArray) {
        // Peek leaves the opening brace for ReadJSON, which reads the object from its start. The
        // number of memories read so far is also the index of this element, so a bad third element
        // is named memories[2].
        if (r.Peek() != Token::kBeginObject) {
          Refuse(fmt::format("memories[{}] is not an object", doc.Memories.size()));
        }
        auto memory = std::make_shared<api::ExportedMemory>();
        // An unknown member has to fail here: the parts are written anew from the parsed memories,
        // so a member without a field would otherwise vanish from the import unnoticed.
        api::model::ReadJSON(r, api::ExportedMemory::kDescription, memory.get(),
                             {.refuse_unknown = true});
        doc.Memories.push_back(std::move(memory));
      }
      // Takes the closing bracket that Peek only looked at; left in place, the outer loop would
      // treat it as a key.
      r.Next();
    } else {
      Refuse(fmt::format("unknown member {}", base::Quote(key)));
    }
  }
  return doc;
}

// A part's text: the frame with its empty list opened, the memories' texts joined by commas,
// and the list and the object closed again.
class PartWriter {
 public:
  // The frame comes from EncodeDocument itself, so a part is byte for byte the document of its
  // run. The schema version and the export time are repeated in every part.
  explicit PartWriter(const MemoryDocument& doc) {
    MemoryDocument frame;
    frame.SchemaVersion = doc.SchemaVersion;
    frame.ExportedAt = doc.ExportedAt;
    frame_ = EncodeDocument(frame);  // ...,"memories":[]}
  }
  size_t FrameSize() const { return frame_.size(); }
  std::string Frame() const { return frame_; }
  std::string Part(const std::vector<std::string>& run) const {
    // Drops the closing "]}" of the frame, which leaves the text ending in the open bracket of the
    // list.
    std::string out = frame_.substr(0, frame_.size() - 2);
    for (size_t i = 0; i < run.size(); ++i) {
      if (i > 0) out += ',';
      out += run[i];
    }
    out += "]}";
    return out;
  }

 private:
  std::string frame_;
};

}  // namespace

std::string EncodeDocument(const MemoryDocument& doc) {
  std::string out;
  base::json::Writer w(out);
  w.BeginObject();
  w.Key("schema_version");
  w.Int(doc.SchemaVersion);
  w.Key("exported_at");
  w.String(doc.ExportedAt);
  // This key has to stay last, with nothing written after its list: PartWriter::Part relies on the
  // text ending in "]}".
  w.Key("memories");
  w.BeginArray();
  for (const auto& memory : doc.Memories) {
    api::model::WriteJSON(w, api::ExportedMemory::kDescription, memory.get());
  }
  w.EndArray();
  w.EndObject();
  return out;
}

void WriteExportFile(const std::string& path, std::string_view data) {
  base::WriteFileAtomic(path, data, 0600);
}

std::vector<std::string> ImportParts(std::string_view data) {
  // Only the length is looked at before any parsing. Exactly 268435456 bytes pass; one more is
  // refused, and the shift by 20 turns the bound back into 256 for the message.
  if (data.size() > kMaxImportDocumentBytes) {
    Invalid(fmt::format("larger than {} MiB", kMaxImportDocumentBytes >> 20));
  }
  MemoryDocument doc;
  try {
    doc = ReadDocument(data);
  } catch (const base::Error& e) {
    Invalid(e.what());
  }
  // Checked after the whole document was read, so a document that is both malformed and of another
  // version reports the malformation. This message carries no "invalid document" prefix.
  if (doc.SchemaVersion != 1) {
    throw base::Error(fmt::format("schema_version must be 1, not {}", doc.SchemaVersion));
  }

  PartWriter writer(doc);
  const size_t frame = writer.FrameSize();
  std::vector<std::string> parts;
  // An empty document still gives one part, so the caller has something to preview. Past this
  // point there is at least one memory.
  if (doc.Memories.empty()) {
    parts.push_back(writer.Frame());
    return parts;
  }
  std::vector<std::string> run;
  size_t size = frame;  // the exact length of the part the run would make
  for (const auto& memory : doc.Memories) {
    // Measured on the encoding that is sent, not on the input, so whitespace in the file does not
    // count towards a part.
    std::string text = api::model::WriteJSON(api::ExportedMemory::kDescription, memory.get());
    // Closes the run before a memory that would break either bound; the 1 is the comma before it.
    // With size at 524000, a text of 287 bytes still fits at 524288, while 288 bytes start a new
    // part. An empty run is never closed, so no part comes out empty.
    if (!run.empty() && (run.size() == kPartMemories || size + text.size() + 1 > kPartBytes)) {
      parts.push_back(writer.Part(run));
      run.clear();
      size = frame;
    }
    size += text.size() + (run.empty() ? 0 : 1);
    // Only the first memory of a run can get here too large, since a later one was checked above.
    // The throw gives up the whole document, including the parts already built.
    if (size > kPartBytes) throw base::Error(ErrSingleMemoryTooLarge);
    run.push_back(std::move(text));
  }
  // Every turn ends by adding its memory, so the last run holds at least one.
  parts.push_back(writer.Part(run));
  return parts;
}

std::string ImportFingerprint(const std::vector<std::string>& fingerprints) {
  base::Sha256Hasher hasher;
  for (const std::string& f : fingerprints) hasher.Update(f);
  base::Sha256Digest digest = hasher.Finish();
  std::string hex;
  hex.reserve(digest.size() * 2);
  // Two digits with a leading zero, so the byte 10 becomes "0a" and the length stays at twice the
  // digest's.
  for (uint8_t b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

// Follows the cursor from page to page and returns only a complete document: if any page fails,
// the exception passes through and the memories gathered so far are dropped.
MemoryDocument Client::ExportDocument(const base::Context& ctx, base::Duration limit) const {
  api::ExportMemoriesRequest request;
  request.Limit = kExportPageSize;
  MemoryDocument doc;
  doc.SchemaVersion = 1;
  bool first = true;
  for (;;) {
    auto page = within(ctx, limit, [&](const base::Context& bounded) {
      return Read<api::ExportMemoriesResult>(*this, bounded, request, ops::memory_ExportMemories());
    });
    // The first page decides the version and the time; later pages may carry other values, which
    // are ignored.
    if (first) {
      doc.SchemaVersion = page.SchemaVersion;
      doc.ExportedAt = page.ExportedAt;
      first = false;
    }
    const auto& items = page.GetItems();
    doc.Memories.insert(doc.Memories.end(), items.begin(), items.end());
    // Tested after the items were added, so the last page counts too. A missing page object and an
    // empty cursor both mean the end.
    if (page.Page == nullptr || page.Page->GetNextCursor().empty()) return doc;
    const std::string& next = page.Page->GetNextCursor();
    // Keeps the loop from running on without progress: a cursor equal to the one just sent would
    // fetch the same page again, and a page without items that still names a next one adds
    // nothing. On the first page no cursor was sent, so only the second test can apply.
    if ((request.Cursor && *request.Cursor == next) || items.empty()) {
      throw Malformed(
          fmt::format("{}: the export's next cursor does not move", ErrMalformedResponse.text));
    }
    request.Cursor = next;
  }
}

ImportPreview Client::PreviewImport(const base::Context& ctx, base::Duration limit,
                                    const std::vector<std::string>& parts) const {
  ImportPreview out;
  // Summed as 32-bit counts that wrap, never as undefined overflow.
  uint32_t total = 0, fresh = 0, duplicate = 0;
  for (const std::string& part : parts) {
    api::PreviewMemoryImportRequest request;
    request.Content = part;
    auto answer = within(ctx, limit, [&](const base::Context& bounded) {
      return Read<api::PreviewMemoryImportResult>(*this, bounded, request,
                                                  ops::memory_PreviewMemoryImport());
    });
    // Kept in part order, because ImportPreviewed pairs fingerprint i with part i.
    out.fingerprints.push_back(answer.Fingerprint);
    total += static_cast<uint32_t>(answer.Total);
    fresh += static_cast<uint32_t>(answer.New);
    duplicate += static_cast<uint32_t>(answer.Duplicate);
  }
  out.combined.Fingerprint = ImportFingerprint(out.fingerprints);
  out.combined.Total = static_cast<int32_t>(total);
  out.combined.New = static_cast<int32_t>(fresh);
  out.combined.Duplicate = static_cast<int32_t>(duplicate);
  return out;
}

api::ImportMemoriesResult Client::ImportPreviewed(const base::Context& ctx, base::Duration limit,
                                                  const std::vector<std::string>& parts,
                                                  const std::vector<std::string>& fingerprints,
                                                  const CommandIDSource& command_id) const {
  // Comes before the first call, so mismatched lists import nothing.
  if (fingerprints.size() != parts.size()) {
    throw base::Error(fmt::format("client: {} part fingerprints for {} parts", fingerprints.size(),
                                  parts.size()));
  }
  api::ImportMemoriesResult out;
  // Computed from the fingerprints passed in, not from the answers. The receipts of the parts are
  // not joined either, so the result carries none.
  out.Fingerprint = ImportFingerprint(fingerprints);
  uint32_t total = 0, fresh = 0, duplicate = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    api::ImportMemoriesRequest request;
    request.Content = parts[i];
    request.Fingerprint = fingerprints[i];
    api::ImportMemoriesResult answer;
    try {
      answer = importPart(*this, ctx, limit, command_id, std::move(request));
    } catch (const std::exception& e) {
      // Parts are sent one after another and are not undone, so the message says which one stopped
      // the import, counted from 1. A failure of the id source is caught here as well. The current
      // exception goes along as the cause, so callers can still test for its kind or read its
      // code.
      throw base::Error(fmt::format("part {} of {} failed, the parts before it stayed imported: {}",
                                    i + 1, parts.size(), e.what()),
                        std::current_exception());
    }
    total += static_cast<uint32_t>(answer.Total);
    fresh += static_cast<uint32_t>(answer.New);
    duplicate += static_cast<uint32_t>(answer.Duplicate);
  }
  out.Total = static_cast<int32_t>(total);
  out.New = static_cast<int32_t>(fresh);
  out.Duplicate = static_cast<int32_t>(duplicate);
  return out;
}

}  // namespace quav::client
