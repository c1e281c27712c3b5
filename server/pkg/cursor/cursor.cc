#include "server/pkg/cursor/cursor.h"

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/record_json.h"

namespace quav::cursor {
namespace {

namespace record_json = base::record_json;

[[noreturn]] void Refuse() { throw base::Error(ErrCursor); }

// The cursor text: the prefix and the record's JSON object, in unpadded URL-safe base64.
template <class Record>
std::string EncodeRecord(std::string_view kind, const Record& record) {
  std::string bytes(kind);
  bytes += record_json::Encode(record);
  std::string text;
  base::AppendBase64RawURL(text, bytes);
  return text;
}

// The record of a cursor text made under the prefix, or ErrCursor. Members the record does not
// have are passed over; null, like any value of another kind, is refused.
template <class Record>
void DecodeRecord(std::string_view kind, std::string_view text, Record& record) {
  std::string bytes;
  if (!base::DecodeBase64RawURL(text, bytes)) Refuse();
  if (!std::string_view(bytes).starts_with(kind)) Refuse();
  try {
    // Read into a fresh record, so that a refused cursor leaves the caller's as it was.
    record = record_json::Decode<Record>(std::string_view(bytes).substr(kind.size()),
                                         {.skip_unknown = true, .refuse_null = true});
  } catch (const base::Error&) {
    Refuse();
  }
}

template <class Record>
Record ReadWithID(std::string_view kind, std::string_view text) {
  Record record;
  Decode(kind, text, record);
  if (record.ID.empty()) Refuse();
  return record;
}

}  // namespace

namespace internal {
void BadLimit(int limit) {
  base::Fatal(fmt::format("cursor: board page limit {} is below 1", limit));
}
}  // namespace internal

std::string Encode(std::string_view kind, const Board& record) {
  return EncodeRecord(kind, record);
}
std::string Encode(std::string_view kind, const Project& record) {
  return EncodeRecord(kind, record);
}
std::string Encode(std::string_view kind, const Subject& record) {
  return EncodeRecord(kind, record);
}
std::string Encode(std::string_view kind, const SubjectSession& record) {
  return EncodeRecord(kind, record);
}

void Decode(std::string_view kind, std::string_view text, Board& record) {
  DecodeRecord(kind, text, record);
}
void Decode(std::string_view kind, std::string_view text, Project& record) {
  DecodeRecord(kind, text, record);
}
void Decode(std::string_view kind, std::string_view text, Subject& record) {
  DecodeRecord(kind, text, record);
}
void Decode(std::string_view kind, std::string_view text, SubjectSession& record) {
  DecodeRecord(kind, text, record);
}

std::string Board::String() const { return Encode(kBoardKind, *this); }
std::string Project::String() const { return Encode(kProjectKind, *this); }
std::string Subject::String() const { return Encode(kSubjectKind, *this); }
std::string SubjectSession::String() const { return Encode(kSubjectSessionKind, *this); }

Board ReadBoard(std::string_view text) { return ReadWithID<Board>(kBoardKind, text); }
Project ReadProject(std::string_view text) { return ReadWithID<Project>(kProjectKind, text); }
Subject ReadSubject(std::string_view text) { return ReadWithID<Subject>(kSubjectKind, text); }
SubjectSession ReadSubjectSession(std::string_view text) {
  return ReadWithID<SubjectSession>(kSubjectSessionKind, text);
}

bool BoardBefore(const Board& a, const Board& b) {
  if (a.W != b.W) return a.W < b.W;
  if (a.At != b.At) return a.At > b.At;
  return a.ID > b.ID;
}

}  // namespace quav::cursor
