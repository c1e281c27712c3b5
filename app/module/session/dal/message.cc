/*
 * Reads and writes the rows of session_message, turning each into a model::Message and back, on
 * the transaction the caller passes in. The lookups and page reads name their columns from two
 * shared lists and pass each row to one scanner, so list order, scan order and insert order must
 * agree. The updates come in narrower and wider forms, so that a caller can leave the text or the
 * turn unwritten. No state is held between calls apart from constant SQL texts.
 */
#include "app/module/session/dal/message.h"

#include <fmt/format.h>

#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "app/internal/store/store.h"
#include "app/module/session/dal/conversation_columns.h"

namespace quav::session::dal {
namespace {

using columns::EmptyNull;

// The order is a contract: ScanMessage reads these 27 columns by position and InsertMessage binds
// its values in the same order. A column added or moved here has to change in both, and in the
// list below as well.
constexpr char kMessageColumns[] =
    "id, session_id, runtime_id, ext_id, turn_id, author, text, revision, final, created_at, "
    "updated_at, seq, host_kind, host_ref, author_account_id, host_args, actions, memory, "
    "from_session, from_agent, from_title, via_run, via_title, quote_id, quote_excerpt, "
    "session_refs, people";
// The same without the text.
constexpr char kMessageColumnsButText[] =
    "id, session_id, runtime_id, ext_id, turn_id, author, revision, final, created_at, "
    "updated_at, seq, host_kind, host_ref, author_account_id, host_args, actions, memory, "
    "from_session, from_agent, from_title, via_run, via_title, quote_id, quote_excerpt, "
    "session_refs, people";
// Zero-based place of text in kMessageColumns; the columns before it have the same index in both
// lists.
constexpr int kTextColumn = 6;

// A row of kMessageColumns, or with_text false of kMessageColumnsButText.
model::Message ScanMessage(const store::Row& row, bool with_text = true) {
  model::Message m;
  m.ID = row.Text(0);
  m.SessionID = row.Text(1);
  m.RuntimeID = row.Text(2);
  m.ExtID = row.Text(3);
  // A NULL in a nullable column comes back as an empty string, the reverse of what EmptyNull does
  // on writing.
  m.TurnID = row.Text(4);
  m.Author = static_cast<model::Author>(row.Int64(5));
  if (with_text) m.Text = row.Text(kTextColumn);
  // The columns after the text, one place earlier without it.
  const int c = with_text ? kTextColumn + 1 : kTextColumn;
  // With the text c is 7, so seq is read at 11 and people at 26; without it c is 6, and the same
  // two are read at 10 and 25.
  m.Revision = static_cast<int32_t>(row.Int64(c));
  m.Final = row.Int64(c + 1) != 0;
  m.CreatedAt = columns::Tm(row, c + 2);
  m.UpdatedAt = columns::Tm(row, c + 3);
  m.Seq = row.Int64(c + 4);
  m.HostKind = row.Text(c + 5);
  m.HostRef = row.Text(c + 6);
  m.AuthorAccountID = row.Text(c + 7);
  m.HostArgs = row.Text(c + 8);
  m.Actions = row.Text(c + 9);
  m.Memory = row.Text(c + 10);
  m.FromSession = row.Text(c + 11);
  m.FromAgent = row.Text(c + 12);
  m.FromTitle = row.Text(c + 13);
  m.ViaRun = row.Text(c + 14);
  m.ViaTitle = row.Text(c + 15);
  m.QuoteID = row.Text(c + 16);
  m.QuoteExcerpt = row.Text(c + 17);
  m.SessionRefs = row.Text(c + 18);
  m.People = row.Text(c + 19);
  return m;
}

// The where text is pasted into the SQL as it stands, so it holds only fixed fragments, and values
// go through the placeholders in the order of args. It may run on past the condition with ORDER BY
// and LIMIT.
std::vector<model::Message> QueryMessages(store::Tx& tx, std::string_view where,
                                          std::initializer_list<store::Arg> args) {
  std::vector<model::Message> out;
  tx.Query(fmt::format("SELECT {} FROM session_message WHERE {}", kMessageColumns, where), args,
           [&](const store::Row& row) { out.push_back(ScanMessage(row)); });
  return out;
}

// Takes the list by value so that its first message can be moved out instead of copied; the others
// are dropped. Callers therefore pass a condition that matches one row at most, or one that sets
// the order itself.
std::optional<model::Message> First(std::vector<model::Message> list) {
  if (list.empty()) return std::nullopt;
  return std::move(list.front());
}

}  // namespace

// An ext id is unique only within its run, so both parts are needed to name one message.
std::optional<model::Message> MessageByExt(store::Tx& tx, std::string_view runtime_id,
                                           std::string_view ext_id) {
  return First(QueryMessages(tx, "runtime_id = ? AND ext_id = ?", {runtime_id, ext_id}));
}

std::optional<model::Message> MessageByID(store::Tx& tx, std::string_view id) {
  return First(QueryMessages(tx, "id = ?", {id}));
}

std::optional<model::Message> MessageByExtWithoutText(store::Tx& tx, std::string_view runtime_id,
                                                      std::string_view ext_id) {
  std::optional<model::Message> found;
  // The column list and the false given to ScanMessage belong together: with the other list every
  // field from the text on would be read one column off.
  tx.Query(fmt::format("SELECT {} FROM session_message WHERE runtime_id = ? AND ext_id = ?",
                       kMessageColumnsButText),
           {runtime_id, ext_id}, [&](const store::Row& row) { found = ScanMessage(row, false); });
  return found;
}

std::string MessageText(store::Tx& tx, std::string_view id) {
  std::string text;
  // With no matching row the callback does not run and text stays empty, so the result alone does
  // not tell a missing message from one whose text is empty.
  tx.Query("SELECT text FROM session_message WHERE id = ?", {id},
           [&](const store::Row& row) { text = row.Text(0); });
  return text;
}

// Text is bound as it is, so an empty one is stored as '' and not as NULL, unlike the columns
// wrapped in EmptyNull. The 27 placeholders are counted by hand and must grow with
// kMessageColumns.
void InsertMessage(store::Tx& tx, const model::Message& m) {
  tx.Exec(fmt::format("INSERT INTO session_message ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                      "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                      kMessageColumns),
          m.ID, m.SessionID, m.RuntimeID, m.ExtID, EmptyNull(m.TurnID), m.Author, m.Text,
          m.Revision, m.Final, base::UnixMilli(m.CreatedAt), base::UnixMilli(m.UpdatedAt), m.Seq,
          EmptyNull(m.HostKind), EmptyNull(m.HostRef), EmptyNull(m.AuthorAccountID),
          EmptyNull(m.HostArgs), EmptyNull(m.Actions), EmptyNull(m.Memory),
          EmptyNull(m.FromSession), EmptyNull(m.FromAgent), EmptyNull(m.FromTitle),
          EmptyNull(m.ViaRun), EmptyNull(m.ViaTitle), EmptyNull(m.QuoteID),
          EmptyNull(m.QuoteExcerpt), EmptyNull(m.SessionRefs), EmptyNull(m.People));
}

// The values are bound in the order of the SET list, with the id last for the WHERE. An empty
// TurnID, HostRef, HostArgs, Actions or Memory clears its column to NULL, so the caller passes the
// whole record and not just the changed fields.
void UpdateMessage(store::Tx& tx, const model::Message& m) {
  tx.Exec(
      "UPDATE session_message SET turn_id = ?, text = ?, revision = ?, final = ?, "
      "updated_at = ?, seq = ?, host_ref = ?, host_args = ?, actions = ?, memory = ? "
      "WHERE id = ?",
      EmptyNull(m.TurnID), m.Text, m.Revision, m.Final, base::UnixMilli(m.UpdatedAt), m.Seq,
      EmptyNull(m.HostRef), EmptyNull(m.HostArgs), EmptyNull(m.Actions), EmptyNull(m.Memory), m.ID);
}

// m.Text is ignored here, so a record read by MessageByExtWithoutText can be passed without wiping
// the stored text.
void UpdateMessageKeepingText(store::Tx& tx, const model::Message& m) {
  tx.Exec(
      "UPDATE session_message SET turn_id = ?, revision = ?, final = ?, updated_at = ?, seq = ?, "
      "host_ref = ?, host_args = ?, actions = ?, memory = ? WHERE id = ?",
      EmptyNull(m.TurnID), m.Revision, m.Final, base::UnixMilli(m.UpdatedAt), m.Seq,
      EmptyNull(m.HostRef), EmptyNull(m.HostArgs), EmptyNull(m.Actions), EmptyNull(m.Memory), m.ID);
}

void UpdateMessageGoingOn(store::Tx& tx, const model::Message& m, bool text, bool turn) {
  // One text for each choice, so that each is prepared once.
  static const std::string kSql[2][2] = {
      {"UPDATE session_message SET revision = ?, final = ?, updated_at = ?, seq = ? WHERE id = ?",
       "UPDATE session_message SET turn_id = ?, revision = ?, final = ?, updated_at = ?, seq = ? "
       "WHERE id = ?"},
      {"UPDATE session_message SET text = ?, revision = ?, final = ?, updated_at = ?, seq = ? "
       "WHERE id = ?",
       "UPDATE session_message SET turn_id = ?, text = ?, revision = ?, final = ?, updated_at = ?, "
       "seq = ? WHERE id = ?"}};
  // The order follows the placeholders of the longest statement; each shorter one drops the turn,
  // the text or both and keeps the rest in the same order.
  const store::Arg all[] = {EmptyNull(m.TurnID),          m.Text, m.Revision, m.Final,
                            base::UnixMilli(m.UpdatedAt), m.Seq,  m.ID};
  std::vector<store::Arg> args;
  args.reserve(std::size(all));
  for (size_t i = 0; i < std::size(all); ++i) {
    // With text false and turn true, index 1 is skipped and six values remain: turn, revision,
    // final, update time, seq and id, matching the six placeholders of kSql[0][1].
    if ((i == 0 && !turn) || (i == 1 && !text)) continue;
    args.push_back(all[i]);
  }
  // The flags convert to 0 or 1 as indexes, text first and turn second, as the table above is laid
  // out.
  tx.ExecList(kSql[text][turn], args);
}

int64_t RowsWritten(store::Tx& tx) { return tx.TotalChanges(); }

void SetMessageText(store::Tx& tx, std::string_view id, std::string_view text) {
  tx.Exec("UPDATE session_message SET text = ? WHERE id = ?", text, id);
}

std::vector<model::Message> LatestMessages(store::Tx& tx, std::string_view session_id,
                                           int64_t before, int limit) {
  // The largest int64 stands in for no bound, so one statement serves both the first page and the
  // later ones.
  if (before <= 0) before = std::numeric_limits<int64_t>::max();
  std::vector<model::Message> out;
  // The inner query has to sort downwards for LIMIT to keep the newest rows; the outer one turns
  // them back to ascending order. With positions 1 to 25, no bound and a limit of 20, it yields 6
  // to 25. SELECT * passes on the inner column order, which ScanMessage relies on.
  tx.Query(fmt::format("SELECT * FROM (SELECT {} FROM session_message WHERE session_id = ? AND "
                       "seq < ? ORDER BY seq DESC LIMIT ?) ORDER BY seq",
                       kMessageColumns),
           {session_id, before, limit},
           [&](const store::Row& row) { out.push_back(ScanMessage(row)); });
  return out;
}

std::vector<model::Message> Messages(store::Tx& tx, std::string_view session_id, int64_t after,
                                     int limit) {
  // The bound is exclusive, so passing the Seq of the last message received continues without
  // repeating it: after 20, the next one is 21 or later.
  return QueryMessages(tx, "session_id = ? AND seq > ? ORDER BY seq LIMIT ?",
                       {session_id, after, limit});
}

bool NotSent(store::Tx& tx, std::string_view session_id, std::string_view message_id) {
  bool found = false;
  // Only the existence of a row matters, so the query selects a constant and stops at the first
  // match.
  tx.Query(
      "SELECT 1 FROM session_message WHERE session_id = ? AND host_kind = 'message-not-sent' "
      "AND host_ref = ? LIMIT 1",
      {session_id, message_id}, [&](const store::Row&) { found = true; });
  return found;
}

std::optional<model::Message> TaskMessageByCommand(store::Tx& tx, std::string_view session_id,
                                                   std::string_view command_id) {
  const std::string ext_id = "person-" + std::string(command_id);
  // Several runs of one session may hold the same ext id, so the lowest position decides: with
  // "person-cmd1" at 4 and at 5, the message at 4 is returned. The author condition keeps out a
  // message of another author whose ext id merely has this form.
  return First(QueryMessages(tx,
                             "session_id = ? AND ext_id = ? AND author = ? ORDER BY seq LIMIT 1",
                             {session_id, ext_id, model::Author::kPerson}));
}

}  // namespace quav::session::dal
