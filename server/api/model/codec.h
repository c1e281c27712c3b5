// The JSON form of every API record: the wire format of every API of the program.
//
//   std::string text = api::ToJSON(receipt);
//   auto r = api::FromJSON<api::Receipt>(text);
//   auto s = api::FromJSON<api::Receipt>(text, {.refuse_unknown = true, .enforce_required = true});
//
// Writing: members in declaration order under their wire names; a required field always (an
// unset list, map or binary and an absent record as null), an optional scalar or record when
// present, an optional list, map or binary when set and not empty, or when set at all if it is
// marked empty written; map members in ascending byte order of their keys; doubles in their
// shortest round-trip form; binary as padded standard base64. A NaN or infinite double fails the
// write (base::Error) and gives no text.
//
// Reading: an object (or null, which fills nothing); members matched to fields by wire name,
// exactly first, then ignoring ASCII case; members that match nothing skipped; null leaves a
// field unset (a required scalar keeps its zero); integers only as plain integers within their
// type's range; an enumeration as any 64-bit number, never its name; binary only as padded
// standard base64. A failure is a base::Error that says where and why, and gives no record.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "server/api/model/record.h"

namespace quav::base::json {
class Reader;
class Writer;
}  // namespace quav::base::json

namespace quav::api {
namespace model {

// Checks that the model leaves to callers.
struct ReadOptions {
  // A member that matches no field fails the read.
  bool refuse_unknown = false;
  // A required field whose member is absent or null fails the read, in nested records too.
  bool enforce_required = false;
};

// The JSON text of the record (rec of type desc), or "null" for a null rec.
std::string WriteJSON(const RecordDesc& desc, const void* rec);
void WriteJSON(base::json::Writer& w, const RecordDesc& desc, const void* rec);

// Reads the text into rec, a new record of type desc.
void ReadJSON(std::string_view text, const RecordDesc& desc, void* rec,
              const ReadOptions& options = {});
// Reads the value whose first token comes next from r, for documents that embed records.
void ReadJSON(base::json::Reader& r, const RecordDesc& desc, void* rec,
              const ReadOptions& options = {});

}  // namespace model

template <class R>
std::string ToJSON(const R& rec) {
  return model::WriteJSON(R::kDescription, &rec);
}

template <class R>
std::string ToJSON(const std::shared_ptr<R>& rec) {
  return model::WriteJSON(R::kDescription, rec.get());
}

template <class R>
R FromJSON(std::string_view text, const model::ReadOptions& options = {}) {
  R rec;
  model::ReadJSON(text, R::kDescription, &rec, options);
  return rec;
}

}  // namespace quav::api
