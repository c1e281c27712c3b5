#include "app/module/session/dal/message.h"

#include <fmt/format.h>

#include <limits>
#include <string>

#include "app/internal/store/store.h"
#include "app/module/session/dal/conversation_columns.h"

namespace quav::session::dal {
namespace {

using columns::EmptyNull;

constexpr char kMessageColumns[] =
    "id, session_id, runtime_id, ext_id, turn_id, author, text, revision, final, created_at, "
    "updated_at, seq, host_kind, host_ref, author_account_id, host_args, actions, memory, "
    "from_session, from_agent, from_title, via_run, via_title, quote_id, quote_excerpt, "
    "session_refs, people";

model::Message ScanMessage(const store::Row& row) {
  model::Message m;
  m.ID = row.Text(0);
  m.SessionID = row.Text(1);
  m.RuntimeID = row.Text(2);
  m.ExtID = row.Text(3);
  m.TurnID = row.Text(4);
  m.Author = static_cast<model::Author>(row.Int64(5));
  m.Text = row.Text(6);
  m.Revision = static_cast<int32_t>(row.Int64(7));
  m.Final = row.Int64(8) != 0;
  m.CreatedAt = columns::Tm(row, 9);
  m.UpdatedAt = columns::Tm(row, 10);
  m.Seq = row.Int64(11);
  m.HostKind = row.Text(12);
  m.HostRef = row.Text(13);
  m.AuthorAccountID = row.Text(14);
  m.HostArgs = row.Text(15);
  m.Actions = row.Text(16);
  m.Memory = row.Text(17);
  m.FromSession = row.Text(18);
  m.FromAgent = row.Text(19);
  m.FromTitle = row.Text(20);
  m.ViaRun = row.Text(21);
  m.ViaTitle = row.Text(22);
  m.QuoteID = row.Text(23);
  m.QuoteExcerpt = row.Text(24);
  m.SessionRefs = row.Text(25);
  m.People = row.Text(26);
  return m;
}

std::vector<model::Message> QueryMessages(store::Tx& tx, std::string_view where,
                                          std::initializer_list<store::Arg> args) {
  std::vector<model::Message> out;
  tx.Query(fmt::format("SELECT {} FROM session_message WHERE {}", kMessageColumns, where), args,
           [&](const store::Row& row) { out.push_back(ScanMessage(row)); });
  return out;
}

std::optional<model::Message> First(std::vector<model::Message> list) {
  if (list.empty()) return std::nullopt;
  return std::move(list.front());
}

}  // namespace

std::optional<model::Message> MessageByExt(store::Tx& tx, std::string_view runtime_id,
                                           std::string_view ext_id) {
  return First(QueryMessages(tx, "runtime_id = ? AND ext_id = ?", {runtime_id, ext_id}));
}

std::optional<model::Message> MessageByID(store::Tx& tx, std::string_view id) {
  return First(QueryMessages(tx, "id = ?", {id}));
}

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

void UpdateMessage(store::Tx& tx, const model::Message& m) {
  tx.Exec(
      "UPDATE session_message SET turn_id = ?, text = ?, revision = ?, final = ?, "
      "updated_at = ?, seq = ?, host_ref = ?, host_args = ?, actions = ?, memory = ? "
      "WHERE id = ?",
      EmptyNull(m.TurnID), m.Text, m.Revision, m.Final, base::UnixMilli(m.UpdatedAt), m.Seq,
      EmptyNull(m.HostRef), EmptyNull(m.HostArgs), EmptyNull(m.Actions), EmptyNull(m.Memory), m.ID);
}

void UpdateMessageKeepingText(store::Tx& tx, const model::Message& m) {
  tx.Exec(
      "UPDATE session_message SET turn_id = ?, revision = ?, final = ?, updated_at = ?, seq = ?, "
      "host_ref = ?, host_args = ?, actions = ?, memory = ? WHERE id = ?",
      EmptyNull(m.TurnID), m.Revision, m.Final, base::UnixMilli(m.UpdatedAt), m.Seq,
      EmptyNull(m.HostRef), EmptyNull(m.HostArgs), EmptyNull(m.Actions), EmptyNull(m.Memory), m.ID);
}

void SetMessageText(store::Tx& tx, std::string_view id, std::string_view text) {
  tx.Exec("UPDATE session_message SET text = ? WHERE id = ?", text, id);
}

std::vector<model::Message> LatestMessages(store::Tx& tx, std::string_view session_id,
                                           int64_t before, int limit) {
  if (before <= 0) before = std::numeric_limits<int64_t>::max();
  std::vector<model::Message> out;
  tx.Query(fmt::format("SELECT * FROM (SELECT {} FROM session_message WHERE session_id = ? AND "
                       "seq < ? ORDER BY seq DESC LIMIT ?) ORDER BY seq",
                       kMessageColumns),
           {session_id, before, limit},
           [&](const store::Row& row) { out.push_back(ScanMessage(row)); });
  return out;
}

std::vector<model::Message> Messages(store::Tx& tx, std::string_view session_id, int64_t after,
                                     int limit) {
  return QueryMessages(tx, "session_id = ? AND seq > ? ORDER BY seq LIMIT ?",
                       {session_id, after, limit});
}

bool NotSent(store::Tx& tx, std::string_view session_id, std::string_view message_id) {
  bool found = false;
  tx.Query(
      "SELECT 1 FROM session_message WHERE session_id = ? AND host_kind = 'message-not-sent' "
      "AND host_ref = ? LIMIT 1",
      {session_id, message_id}, [&](const store::Row&) { found = true; });
  return found;
}

std::optional<model::Message> TaskMessageByCommand(store::Tx& tx, std::string_view session_id,
                                                   std::string_view command_id) {
  const std::string ext_id = "person-" + std::string(command_id);
  return First(QueryMessages(tx,
                             "session_id = ? AND ext_id = ? AND author = ? ORDER BY seq LIMIT 1",
                             {session_id, ext_id, model::Author::kPerson}));
}

}  // namespace quav::session::dal
