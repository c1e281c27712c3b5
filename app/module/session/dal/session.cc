#include "app/module/session/dal/session.h"

#include "app/internal/store/store.h"

namespace quav::session::dal {

bool MarkSeen(store::Tx& tx, std::string_view id) {
  tx.Exec("UPDATE session_session SET seen_seq = hist_seq WHERE id = ? AND seen_seq <> hist_seq",
          id);
  return tx.Changes() > 0;
}

bool SetOpened(store::Tx& tx, std::string_view id, base::Time at) {
  const int64_t ms = base::UnixMilli(at);
  tx.Exec(
      "UPDATE session_session SET opened_at = ? WHERE id = ? AND (opened_at IS NULL OR "
      "opened_at < ?)",
      ms, id, ms);
  return tx.Changes() > 0;
}

int64_t DropLogs(store::Tx& tx, std::string_view id, const Acked& acked) {
  int64_t last_message = 0;
  tx.Query("SELECT COALESCE(MAX(seq), 0) FROM session_message WHERE session_id = ? AND seq <= ?",
           {id, acked.Messages}, [&](const store::Row& row) { last_message = row.Int64(0); });
  int64_t deleted = 0;
  tx.Exec("DELETE FROM session_message WHERE session_id = ? AND seq <= ?", id, acked.Messages);
  deleted += tx.Changes();
  tx.Exec("DELETE FROM session_request WHERE session_id = ? AND seq <= ? AND state <> 1", id,
          acked.Requests);
  deleted += tx.Changes();
  // Messages and requests went first, so a turn whose rows were all dropped goes with them.
  tx.Exec(
      "DELETE FROM session_turn WHERE session_id = ? AND seq <= ? AND state <> 1 "
      "AND NOT EXISTS (SELECT 1 FROM session_message m WHERE m.session_id = "
      "session_turn.session_id "
      "AND m.turn_id = session_turn.id) "
      "AND NOT EXISTS (SELECT 1 FROM session_request q WHERE q.session_id = "
      "session_turn.session_id "
      "AND q.turn_id = session_turn.id)",
      id, acked.Turns);
  deleted += tx.Changes();
  if (last_message > 0) {
    tx.Exec("UPDATE session_session SET logs_from = MAX(logs_from, ?) WHERE id = ?",
            last_message + 1, id);
  }
  return deleted;
}

void DeleteSession(store::Tx& tx, std::string_view id) {
  // Turns, messages and requests point at their runs, so they go before the runs.
  static constexpr const char* kOwned[] = {
      "session_approval",     "session_request", "session_turn",         "session_message",
      "session_conversation", "session_op",      "session_held_message", "session_runtime",
  };
  for (const char* table : kOwned) {
    tx.Exec(std::string("DELETE FROM ") + table + " WHERE session_id = ?", id);
  }
  tx.Exec(
      "INSERT INTO session_upload (kind, id, hash) VALUES ('session', ?, '') "
      "ON CONFLICT (kind, id) DO UPDATE SET hash = ''",
      id);
  tx.Exec("DELETE FROM session_session WHERE id = ?", id);
}

}  // namespace quav::session::dal
