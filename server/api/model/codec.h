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

#include <cstddef>
#include <cstdint>
#include <forward_list>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// Records that a write puts down as stored texts: each record held here stands for a JSON text,
// which WriteJSON(desc, rec, texts) copies into its place as it is, unread. The text must be
// what WriteJSON writes for the record a read of it gives (WritesAs, which a keeper of texts
// checks as it keeps one, marking it with WrittenForm), so that the answer is the one reading
// the text and writing its record would give. A record that stands for a text holds nothing of
// it until Fill.
class StoredTexts {
 public:
  StoredTexts();
  ~StoredTexts();
  StoredTexts(const StoredTexts&) = delete;
  StoredTexts& operator=(const StoredTexts&) = delete;

  // A new record of the type that stands for the text (copied). The records are made in blocks
  // of records of their type, so that a list of them costs an allocation a block.
  std::shared_ptr<void> Hold(const RecordDesc& desc, std::string_view text);
  template <class R>
  std::shared_ptr<R> Hold(std::string_view text) {
    return std::static_pointer_cast<R>(Hold(R::kDescription, text));
  }
  // The same for a text given in pieces, one after the other: kept as their one text, which is
  // never put together anywhere else.
  std::shared_ptr<void> Hold(const RecordDesc& desc, std::initializer_list<std::string_view> text);
  template <class R>
  std::shared_ptr<R> Hold(std::initializer_list<std::string_view> text) {
    return std::static_pointer_cast<R>(Hold(R::kDescription, text));
  }
  // The same for a text given whole and kept as it is, not copied: for an answer written into
  // a string of its own as it was read, which a write of the record alone hands on in place,
  // with the write's tail after it when the string has room for it (WriteJSON).
  std::shared_ptr<void> HoldMoved(const RecordDesc& desc, std::string&& text);
  template <class R>
  std::shared_ptr<R> HoldMoved(std::string&& text) {
    return std::static_pointer_cast<R>(HoldMoved(R::kDescription, std::move(text)));
  }
  // Whether the record at rec stands for a text (of any type).
  bool Holds(const void* rec) const;
  // The text of rec (of type desc) held whole with the tail after it, when rec is the record of
  // a string kept as it was given and the string has room for the tail.
  bool Whole(const RecordDesc& desc, const void* rec, std::string_view tail,
             std::string_view* text) const;
  // A new record of the type made in the same blocks, which stands for no text: for the records
  // around those that do, of which an answer holds one for each.
  std::shared_ptr<void> Make(const RecordDesc& desc);
  template <class R>
  std::shared_ptr<R> Make() {
    return std::static_pointer_cast<R>(Make(R::kDescription));
  }
  bool empty() const { return held_.empty(); }
  size_t size() const { return held_.size(); }
  // The texts' length together.
  size_t bytes() const { return bytes_; }
  // Whether a record of the type at rec stands for a text, and which: *text is set to it. One
  // write at a time: a look remembers where the next begins.
  bool Find(const RecordDesc& desc, const void* rec, std::string_view* text) const;
  // Reads each text into its record, which then stands for none: the records become what a read
  // of their texts gives. Throws base::Error as ReadJSON does.
  void Fill();

 private:
  struct Block;
  struct Held {
    void* rec;  // in one of the blocks, which keep its address its own while it may be written
    const RecordDesc* desc;
    const char* text;  // in one of texts_
    size_t size;
  };
  // Each type's block that its next record is made in.
  struct Type {
    const RecordDesc* desc;
    std::shared_ptr<Block> block;
  };
  struct Piece {
    char* at;
    size_t size;
  };
  bool Look(const void* rec, size_t* found) const;
  const char* Keep(std::initializer_list<std::string_view> text, size_t size);
  std::shared_ptr<void> HoldKept(const RecordDesc& desc, const char* text, size_t size);
  void GiveTexts();

  std::vector<Held> held_;
  std::vector<const RecordDesc*> held_types_;  // to pass over the records of other types at once
  std::vector<Type> types_;
  std::vector<Piece> texts_;  // the texts' blocks, the last being filled
  char* text_at_ = nullptr;   // where the next text goes in it
  size_t text_room_ = 0;
  size_t bytes_ = 0;
  mutable size_t next_ = 0;                // where a write in holding order looks first
  mutable std::vector<uint32_t> by_addr_;  // held_'s indices by address, once a look missed
  // The texts kept as they were given, with the tail a whole write put after one of them (past
  // its text's length, within the room the string had: its text never moves).
  mutable std::forward_list<std::string> given_;
};

// The JSON text of the record, the records that texts holds written as their texts; given to
// `to` with the tail after it, borrowed for the call, from storage that the thread keeps for
// the next such write.
void WriteJSON(const RecordDesc& desc, const void* rec, const StoredTexts& texts,
               std::string_view tail, const std::function<void(std::string_view)>& to);
std::string WriteJSON(const RecordDesc& desc, const void* rec, const StoredTexts& texts);

// The mark of the texts WriteJSON writes for records of the type: its name and a digest of all
// that decides them, the fields as the codec reads and writes them (their names, kinds and
// marks, and those of the records they hold) and the writer's own form. A text kept beside the
// mark stays the type's written form for as long as the program gives the type the same mark.
std::string WrittenForm(const RecordDesc& desc);
// Whether the text is exactly what WriteJSON writes for the record (rec of type desc), as it is
// when rec was read from it and the text is in the written form.
bool WritesAs(const RecordDesc& desc, const void* rec, std::string_view text);

}  // namespace model

// WrittenForm of R, worked out once.
template <class R>
const std::string& WrittenFormOf() {
  static const std::string form = model::WrittenForm(R::kDescription);
  return form;
}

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
