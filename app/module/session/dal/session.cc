#include "app/module/session/dal/session.h"

#include "app/internal/store/store.h"

namespace quav::session::dal {

namespace {

bool Exists(store::Tx& tx, std::string_view sql, std::string_view id) {
  bool found = false;
  tx.Query(sql, {id}, [&](const store::Row&) { found = true; });
  return found;
}

}  // namespace

void SetHarnessConversation(store::Tx& tx, std::string_view id, std::string_view conversation) {
  tx.Exec("UPDATE session_session SET harness_conversation = ? WHERE id = ?", conversation, id);
  tx.Exec(
      "INSERT INTO session_conversation (conversation, session_id) VALUES (?, ?) "
      "ON CONFLICT DO NOTHING",
      conversation, id);
}

void ForgetHarnessConversation(store::Tx& tx, std::string_view id) {
  tx.Exec("UPDATE session_session SET harness_conversation = NULL WHERE id = ?", id);
}

std::string HarnessConversation(store::Tx& tx, std::string_view id) {
  std::string conversation;
  tx.Query("SELECT harness_conversation FROM session_session WHERE id = ?", {id},
           [&](const store::Row& row) { conversation = row.Text(0); });
  return conversation;
}

void EndFork(store::Tx& tx, std::string_view id) {
  tx.Exec("UPDATE session_session SET fork_conversation = '' WHERE id = ?", id);
}

void SetHarnessTitle(store::Tx& tx, std::string_view id, std::string_view title) {
  tx.Exec("UPDATE session_session SET harness_title = ? WHERE id = ?", title, id);
}

void SetModeChoice(store::Tx& tx, std::string_view id, std::string_view mode) {
  tx.Exec("UPDATE session_session SET mode_choice = ? WHERE id = ?", mode, id);
}

void SetWorkPath(store::Tx& tx, std::string_view id, std::string_view path) {
  tx.Exec("UPDATE session_session SET work_path = ? WHERE id = ? AND work_path IS NOT ?", path, id,
          path);
}

std::pair<int64_t, int64_t> SeenAndLastTurnEnd(store::Tx& tx, std::string_view id) {
  std::pair<int64_t, int64_t> out{0, 0};
  tx.Query(
      "SELECT s.seen_seq, MAX("
      "(SELECT COALESCE(MAX(t.seq), 0) FROM session_turn t WHERE t.session_id = s.id AND "
      "t.state <> 1), "
      "(SELECT COALESCE(MAX(m.seq), 0) FROM session_message m JOIN session_turn t ON "
      "t.id = m.turn_id WHERE m.session_id = s.id AND t.state <> 1)) "
      "FROM session_session s WHERE s.id = ?",
      {id}, [&](const store::Row& row) {
        out = {row.Int64(0), row.Int64(1)};
      });
  return out;
}

bool HasTurn(store::Tx& tx, std::string_view session_id) {
  return Exists(tx, "SELECT 1 FROM session_turn WHERE session_id = ? LIMIT 1", session_id);
}

bool OpsUnderWay(store::Tx& tx, std::string_view session_id) {
  return Exists(tx,
                "SELECT 1 FROM session_op WHERE session_id = ? AND state IN (2, 3) AND "
                "reported < 4 LIMIT 1",
                session_id);
}

bool SaidBefore(store::Tx& tx, std::string_view session_id, std::string_view runtime_id) {
  bool said = false;
  tx.Query(
      "SELECT 1 FROM session_message WHERE session_id = ? AND author IN (1, 2) AND "
      "runtime_id <> ? LIMIT 1",
      {session_id, runtime_id}, [&](const store::Row&) { said = true; });
  return said;
}

int64_t CountLivePersonal(store::Tx& tx) {
  int64_t n = 0;
  tx.Query(
      "SELECT count(*) FROM session_runtime r JOIN session_session s ON s.id = r.session_id "
      "WHERE r.state IN (1, 2) AND s.purpose = ''",
      {}, [&](const store::Row& row) { n = row.Int64(0); });
  return n;
}

int64_t CountMessagesAfter(store::Tx& tx, const std::map<std::string, int64_t>& acked) {
  int64_t n = 0;
  tx.Query("SELECT session_id, seq FROM session_message", {}, [&](const store::Row& row) {
    auto it = acked.find(row.Text(0));
    if (row.Int64(1) > (it == acked.end() ? 0 : it->second)) ++n;
  });
  return n;
}

std::map<std::string, std::string> ActiveWorkdirs(store::Tx& tx, std::string_view except) {
  std::map<std::string, std::string> out;
  tx.Query("SELECT id, workdir FROM session_session WHERE state = 1 AND id <> ?", {except},
           [&](const store::Row& row) { out.emplace(row.Text(0), row.Text(1)); });
  return out;
}

std::vector<std::pair<std::string, std::string>> Agentless(store::Tx& tx) {
  std::vector<std::pair<std::string, std::string>> out;
  tx.Query(
      "SELECT DISTINCT workdir, harness FROM session_session WHERE agent_name = '' AND "
      "purpose = '' AND origin <> 'imported' ORDER BY workdir, harness",
      {}, [&](const store::Row& row) { out.emplace_back(row.Text(0), row.Text(1)); });
  return out;
}

void GiveAgent(store::Tx& tx, std::string_view agent, std::string_view workdir,
               std::string_view harness) {
  tx.Exec(
      "UPDATE session_session SET agent_name = ?, version = version + 1 WHERE agent_name = '' "
      "AND purpose = '' AND origin <> 'imported' AND workdir = ? AND harness = ?",
      agent, workdir, harness);
}

bool SetRepository(store::Tx& tx, std::string_view workdir,
                   const std::optional<model::Repository>& repo) {
  tx.Exec(
      "UPDATE session_session SET repo_of = workdir, repo_top = ?, repo_linked = ? "
      "WHERE workdir = ? AND repo_of IS NOT workdir",
      repo ? repo->Top : std::string(), repo && repo->Worktree, workdir);
  return repo && tx.Changes() > 0;
}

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
