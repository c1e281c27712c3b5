#include "app/module/session/dal/held.h"

#include <fmt/format.h>

#include <string>

#include "app/internal/store/store.h"
#include "base/error.h"
#include "base/time.h"

namespace quav::session::dal {
namespace {

constexpr char kHeldColumns[] =
    "id, session_id, command_id, text, author, memory_refs, reason, created_at, session_refs, "
    "quote_id, quote_excerpt, people";

store::Arg EmptyAsNull(const std::string& s) {
  return s.empty() ? store::Arg(nullptr) : store::Arg(s);
}

// The refs one a line. A ref holding a line feed would read back as two refs, so it is refused.
std::string JoinLines(const model::Held& h) {
  std::string out;
  for (size_t i = 0; i < h.MemoryRefs.size(); ++i) {
    if (h.MemoryRefs[i].find('\n') != std::string::npos) {
      throw base::Error(fmt::format("held message {}: memory ref {} holds a line feed", h.ID, i));
    }
    if (i > 0) out += '\n';
    out += h.MemoryRefs[i];
  }
  return out;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

// The JSON text of a list, '' for an empty one (stored as NULL). A list that does not encode
// fails: storing none would drop it without a word.
template <class T>
std::string ListText(const std::vector<T>& v, const char* what) {
  if (v.empty()) return "";
  std::string text = model::JSONText(v);
  if (text.empty()) throw base::Error(fmt::format("held message: {} do not encode", what));
  return text;
}

model::Held ScanHeld(const store::Row& row) {
  model::Held h;
  h.ID = row.Text(0);
  h.SessionID = row.Text(1);
  h.CommandID = row.Text(2);
  h.Text = row.Text(3);
  h.Author = row.Text(4);
  h.MemoryRefs = SplitLines(row.Text(5));
  h.Reason = row.Text(6);
  h.CreatedAt = base::FromUnixMilli(row.Int64(7));
  // The message model owns the never-failing decoders of these two shapes.
  model::Message shapes;
  shapes.SessionRefs = row.Text(8);
  shapes.People = row.Text(11);
  h.SessionRefs = shapes.SessionRefList();
  h.People = shapes.PeopleList();
  h.QuoteID = row.Text(9);
  h.QuoteExcerpt = row.Text(10);
  return h;
}

std::vector<model::Held> QueryHeld(store::Tx& tx, std::string_view condition,
                                   std::initializer_list<store::Arg> args) {
  std::vector<model::Held> out;
  tx.Query(fmt::format("SELECT {} FROM session_held_message WHERE {}", kHeldColumns, condition),
           args, [&](const store::Row& row) { out.push_back(ScanHeld(row)); });
  return out;
}

}  // namespace

void InsertHeld(store::Tx& tx, const model::Held& h) {
  const std::string memory_refs = JoinLines(h);
  const std::string session_refs = ListText(h.SessionRefs, "session refs");
  const std::string people = ListText(h.People, "people");
  tx.Exec(fmt::format("INSERT INTO session_held_message ({}) VALUES "
                      "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                      kHeldColumns),
          h.ID, h.SessionID, h.CommandID, h.Text, h.Author, memory_refs, h.Reason,
          base::UnixMilli(h.CreatedAt), EmptyAsNull(session_refs), EmptyAsNull(h.QuoteID),
          EmptyAsNull(h.QuoteExcerpt), EmptyAsNull(people));
}

std::vector<model::Held> HeldOf(store::Tx& tx, std::string_view session_id) {
  return QueryHeld(tx, "session_id = ? ORDER BY rowid", {session_id});
}

std::vector<model::Held> HeldNext(store::Tx& tx) {
  std::vector<model::Held> out;
  for (model::Held& h : QueryHeld(tx, "reason = '' ORDER BY session_id, rowid", {})) {
    if (!out.empty() && out.back().SessionID == h.SessionID) continue;
    out.push_back(std::move(h));
  }
  return out;
}

bool HoldsWaiting(store::Tx& tx, std::string_view session_id) {
  bool waiting = false;
  tx.Query("SELECT 1 FROM session_held_message WHERE session_id = ? AND reason = '' LIMIT 1",
           {session_id}, [&](const store::Row&) { waiting = true; });
  return waiting;
}

bool DeleteHeld(store::Tx& tx, std::string_view session_id, std::string_view id) {
  tx.Exec("DELETE FROM session_held_message WHERE session_id = ? AND id = ?", session_id, id);
  return tx.Changes() > 0;
}

int64_t StopHeld(store::Tx& tx, std::string_view session_id, std::string_view reason) {
  tx.Exec("UPDATE session_held_message SET reason = ? WHERE session_id = ? AND reason = ''", reason,
          session_id);
  return tx.Changes();
}

void FailHeld(store::Tx& tx, std::string_view id, std::string_view reason) {
  tx.Exec("UPDATE session_held_message SET reason = ? WHERE id = ?", reason, id);
}

void ResumeHeld(store::Tx& tx, std::string_view session_id, std::string_view reason) {
  tx.Exec("UPDATE session_held_message SET reason = '' WHERE session_id = ? AND reason = ?",
          session_id, reason);
}

}  // namespace quav::session::dal
