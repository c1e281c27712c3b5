#include "server/pkg/cursor/cursor.h"

#include <fmt/format.h>

#include <limits>
#include <variant>

#include "base/base64.h"
#include "base/json.h"

namespace quav::cursor {
namespace {

namespace json = base::json;

// One member of a cursor record being read: its key and where its value goes.
struct Field {
  std::string_view key;
  std::variant<int16_t*, int64_t*, std::string*> value;
};

// The cursor text of the prefix and the JSON object that `members` writes.
template <class Members>
std::string EncodeObject(std::string_view kind, Members members) {
  std::string bytes(kind);
  json::Writer w(bytes);
  w.BeginObject();
  members(w);
  w.EndObject();
  std::string text;
  base::AppendBase64RawURL(text, bytes);
  return text;
}

[[noreturn]] void Refuse() { throw base::Error(ErrCursor); }

// Reads one member's value into its field; false when the value is not of the field's type.
bool ReadValue(json::Reader& r, const Field& f) {
  json::Token t = r.Next();
  if (std::string* const* text = std::get_if<std::string*>(&f.value)) {
    if (t != json::Token::kString) return false;
    **text = r.Str();
    return true;
  }
  if (t != json::Token::kNumber) return false;
  std::optional<int64_t> v = json::ParseInt64(r.NumberText());
  if (!v) return false;
  if (int64_t* const* wide = std::get_if<int64_t*>(&f.value)) {
    **wide = *v;
    return true;
  }
  if (*v < std::numeric_limits<int16_t>::min() || *v > std::numeric_limits<int16_t>::max()) {
    return false;
  }
  *std::get<int16_t*>(f.value) = static_cast<int16_t>(*v);
  return true;
}

// Fills the fields from the cursor text, or throws ErrCursor. The fields point into a fresh
// record, so that a refused cursor leaves the caller's record as it was.
void DecodeFields(std::string_view kind, std::string_view text,
                  std::initializer_list<Field> fields) {
  std::string bytes;
  if (!base::DecodeBase64RawURL(text, bytes)) Refuse();
  if (!std::string_view(bytes).starts_with(kind)) Refuse();
  try {
    json::Reader r(std::string_view(bytes).substr(kind.size()));
    if (r.Next() != json::Token::kBeginObject) Refuse();
    for (;;) {
      json::Token t = r.Next();
      if (t == json::Token::kEndObject) break;
      // Inside an object the reader gives only keys or the closing brace.
      const Field* hit = nullptr;
      for (const Field& f : fields) {
        if (f.key == r.Str()) hit = &f;
      }
      if (hit == nullptr) {
        r.SkipValue();
      } else if (!ReadValue(r, *hit)) {
        Refuse();
      }
    }
    // Only white space may follow the object.
    if (r.Next() != json::Token::kEnd) Refuse();
  } catch (const json::SyntaxError&) {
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

std::string Encode(std::string_view kind, const Board& c) {
  return EncodeObject(kind, [&](json::Writer& w) {
    w.Key("w");
    w.Int(c.W);
    w.Key("u");
    w.Int(c.At);
    w.Key("i");
    w.String(c.ID);
  });
}

std::string Encode(std::string_view kind, const Project& c) {
  return EncodeObject(kind, [&](json::Writer& w) {
    w.Key("n");
    w.String(c.Name);
    w.Key("i");
    w.String(c.ID);
  });
}

std::string Encode(std::string_view kind, const Subject& c) {
  return EncodeObject(kind, [&](json::Writer& w) {
    w.Key("u");
    w.Int(c.At);
    w.Key("i");
    w.String(c.ID);
  });
}

std::string Encode(std::string_view kind, const SubjectSession& c) {
  return EncodeObject(kind, [&](json::Writer& w) {
    w.Key("c");
    w.Int(c.At);
    w.Key("i");
    w.String(c.ID);
  });
}

void Decode(std::string_view kind, std::string_view text, Board& record) {
  Board c;
  DecodeFields(kind, text, {{"w", &c.W}, {"u", &c.At}, {"i", &c.ID}});
  record = std::move(c);
}

void Decode(std::string_view kind, std::string_view text, Project& record) {
  Project c;
  DecodeFields(kind, text, {{"n", &c.Name}, {"i", &c.ID}});
  record = std::move(c);
}

void Decode(std::string_view kind, std::string_view text, Subject& record) {
  Subject c;
  DecodeFields(kind, text, {{"u", &c.At}, {"i", &c.ID}});
  record = std::move(c);
}

void Decode(std::string_view kind, std::string_view text, SubjectSession& record) {
  SubjectSession c;
  DecodeFields(kind, text, {{"c", &c.At}, {"i", &c.ID}});
  record = std::move(c);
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
