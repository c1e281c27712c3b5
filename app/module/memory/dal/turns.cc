// The turn register's statements.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/internal/store/store.h"
#include "app/module/memory/dal/dal.h"
#include "base/json.h"

namespace quav::memory::dal {

namespace {

using store::Row;
using store::Tx;

// The columns scanTurn reads, in its order; a null reads as empty text or 0.
constexpr char kTurnColumns[] = "turn_id, session_id, runtime_id, turn, state, opened_at, ended_at";

// Columns are read by position, so a change to kTurnColumns has to be matched here. Span and
// QueuedAt are not filled; Heads adds them from the two columns it selects after these seven.
Turn ScanTurn(const Row& r) {
  return Turn{.TurnID = r.Text(0),
              .SessionID = r.Text(1),
              .RuntimeID = r.Text(2),
              .Turn = r.Text(3),
              .State = r.Text(4),
              .OpenedAt = r.Int64(5),
              .EndedAt = r.Int64(6)};
}

}  // namespace

// Runtime "r1" and turn "t1" give "r1 t1". PendingLive and Kept key their answers this way, so a
// row is looked up by building the same text. Pairs stay distinct as long as a runtime id holds no
// space.
std::string RowKey(std::string_view runtime_id, std::string_view turn) {
  std::string key(runtime_id);
  key += ' ';
  key += turn;
  return key;
}

// The first row of a runtime and turn wins: a repeated open changes nothing, even under another
// account or epoch, and the caller is not told which happened.
void OpenLive(Tx& tx, std::string_view account, std::string_view epoch, std::string_view runtime_id,
              std::string_view turn, std::string_view session_id, int64_t opened_at) {
  tx.Exec(
      "INSERT INTO memory_turn (runtime_id, turn, session_id, account_id, epoch, opened_at) "
      "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (runtime_id, turn) DO NOTHING",
      runtime_id, turn, session_id, account, epoch, opened_at);
}

// The row is matched by account but not by epoch, and queued_at is not looked at, so a row that
// QueueLive has already queued becomes ready too. Without a matching row nothing changes; none is
// created here.
void Landed(Tx& tx, std::string_view account, std::string_view runtime_id, std::string_view turn,
            std::string_view turn_id, std::string_view state, int64_t opened_at, int64_t ended_at) {
  tx.Exec(
      "UPDATE memory_turn SET ready = 1, turn_id = ?, state = ?, opened_at = ?, ended_at = ? "
      "WHERE runtime_id = ? AND turn = ? AND account_id = ?",
      turn_id, state, opened_at, ended_at, runtime_id, turn, account);
}

void QueueLive(Tx& tx, std::string_view account, std::string_view epoch, int64_t queued_at,
               const QueuedTurn& q) {
  // An empty span is stored as NULL, which Heads takes for a turn on its own. The last two
  // conditions admit only a live row not yet queued, so a second call leaves the first queued_at
  // standing. The ready column is left alone, so this and Landed may come in either order.
  tx.Exec(
      "UPDATE memory_turn SET turn_id = ?, state = ?, opened_at = ?, ended_at = ?, "
      "span = NULLIF(?, ''), span_seq = ?, queued_at = ? WHERE runtime_id = ? AND turn = ? AND "
      "account_id = ? AND epoch = ? AND kept_from IS NULL AND queued_at IS NULL",
      q.TurnID, q.State, q.OpenedAt, q.EndedAt, q.Span, q.SpanSeq, queued_at, q.RuntimeID, q.Turn,
      account, epoch);
}

// Both kept_from and queued_at are set from ?11, so the row is past and queued in one step and is
// not among the rows PendingLive or PendingSessions reads.
bool QueuePast(Tx& tx, std::string_view account, std::string_view epoch, int64_t queued_at,
               const QueuedTurn& q) {
  // An upsert whose update holds only for a live waiting row of this login: any other row of
  // the key stays and the statement changes nothing.
  tx.Exec(
      "INSERT INTO memory_turn (runtime_id, turn, session_id, account_id, epoch, opened_at, "
      "turn_id, state, ended_at, ready, kept_from, span, span_seq, queued_at) VALUES "
      "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, NULLIF(?12, ''), ?13, ?11) "
      "ON CONFLICT (runtime_id, turn) DO UPDATE SET session_id = excluded.session_id, "
      "opened_at = excluded.opened_at, turn_id = excluded.turn_id, state = excluded.state, "
      "ended_at = excluded.ended_at, ready = excluded.ready, kept_from = excluded.kept_from, "
      "span = excluded.span, span_seq = excluded.span_seq, queued_at = excluded.queued_at "
      "WHERE memory_turn.account_id = excluded.account_id AND memory_turn.epoch = excluded.epoch "
      "AND memory_turn.kept_from IS NULL AND memory_turn.queued_at IS NULL",
      q.RuntimeID, q.Turn, q.SessionID, account, epoch, q.OpenedAt, q.TurnID, q.State, q.EndedAt,
      q.Ready, queued_at, q.Span, q.SpanSeq);
  // A change means the row was inserted or a waiting live row became a past one. None means the
  // key is held by another login's row, or by one already past or queued.
  return tx.Changes() > 0;
}

// A past row queued with ready 0 holds back its whole span in Heads until this runs. The kept_from
// condition leaves live rows to Landed.
void MarkPastReady(Tx& tx, std::string_view runtime_id, std::string_view turn) {
  tx.Exec(
      "UPDATE memory_turn SET ready = 1 WHERE runtime_id = ? AND turn = ? AND kept_from IS NOT "
      "NULL",
      runtime_id, turn);
}

void DropRow(Tx& tx, std::string_view account, std::string_view epoch, std::string_view runtime_id,
             std::string_view turn) {
  tx.Exec(
      "DELETE FROM memory_turn WHERE runtime_id = ? AND turn = ? AND account_id = ? AND epoch = ?",
      runtime_id, turn, account, epoch);
}

// Unlike DropRow, this leaves a row whose ready is still 0. The upserts need the runtime and turn
// to be unique, so the count is 0 or 1.
int64_t DropReported(Tx& tx, std::string_view account, std::string_view epoch,
                     std::string_view runtime_id, std::string_view turn) {
  tx.Exec(
      "DELETE FROM memory_turn WHERE runtime_id = ? AND turn = ? AND account_id = ? AND epoch = ? "
      "AND ready = 1",
      runtime_id, turn, account, epoch);
  return tx.Changes();
}

// A row stays only when both parts match: for account "a" and epoch "2", the rows of ("a", "1")
// and ("b", "2") both go.
int64_t DropOthers(Tx& tx, std::string_view account, std::string_view epoch) {
  tx.Exec("DELETE FROM memory_turn WHERE account_id <> ? OR epoch <> ?", account, epoch);
  return tx.Changes();
}

int64_t DropAll(Tx& tx) {
  tx.Exec("DELETE FROM memory_turn");
  return tx.Changes();
}

void DropSession(Tx& tx, std::string_view session_id) {
  tx.Exec("DELETE FROM memory_turn WHERE session_id = ?", session_id);
}

// Both ages are strict, so with a cutoff of 1000 a row queued at 999 goes and one queued at 1000
// stays. A row that is ready but not queued stays at any age.
std::pair<int64_t, int64_t> Sweep(Tx& tx, int64_t cutoff) {
  tx.Exec("DELETE FROM memory_turn WHERE queued_at < ?", cutoff);
  // The count has to be read before the next statement, which replaces it.
  const int64_t queued = tx.Changes();
  tx.Exec("DELETE FROM memory_turn WHERE queued_at IS NULL AND ready = 0 AND opened_at < ?",
          cutoff);
  return {queued, tx.Changes()};
}

// Parameters ?1 to ?4 are the login, the past flag and the limit in both forms; ?5 to ?8 exist
// only with a cursor. INDEXED BY makes SQLite refuse the statement if a named index cannot serve
// it, so a schema change to either index has to be checked here.
std::string HeadsStatement(bool after) {
  // A span's head waits while any member of the same login is not ready; a member that is gone
  // holds nothing back. The heads are read through the queue index in its order, so a batch
  // stops at its limit instead of sorting every queued row of the login; the members are found
  // through the span index: the planner would otherwise walk every row of the login for each
  // head.
  std::string sql = std::string("SELECT ") + kTurnColumns +
                    ", span, queued_at FROM memory_turn AS h INDEXED BY memory_turn_queue WHERE "
                    "account_id = ?1 AND epoch = ?2 AND queued_at IS NOT NULL AND ready = 1 AND "
                    "(kept_from IS NOT NULL) = ?3 AND (span IS NULL OR span = turn_id) AND ";
  // The row comparison goes column by column and must list the ORDER BY columns in the same order,
  // or pages would skip or repeat heads. After (100, 50, "r1", "t3") comes (100, 50, "r1", "t4"),
  // but not (100, 40, "r2", "t1").
  if (after) sql += "(queued_at, opened_at, runtime_id, turn) > (?5, ?6, ?7, ?8) AND ";
  // A NULL span equals nothing, so a turn on its own finds no members here and is not held back.
  sql +=
      "NOT EXISTS (SELECT 1 FROM memory_turn AS m INDEXED BY memory_turn_span WHERE m.span = "
      "h.span AND m.span IS NOT NULL AND m.account_id = ?1 AND m.epoch = ?2 AND m.ready = 0) "
      "ORDER BY queued_at, opened_at, runtime_id, turn LIMIT ?4";
  return sql;
}

// Pages through the live or the past heads, oldest queued first. The cursor should be a turn this
// method returned: turns from SpanRest carry no QueuedAt, and the next page starts from that
// value.
std::vector<Turn> Heads(Tx& tx, std::string_view account, std::string_view epoch, int64_t limit,
                        bool past, const Turn* after) {
  std::vector<Turn> out;
  const auto scan = [&](const Row& r) {
    out.push_back(ScanTurn(r));
    out.back().Span = r.Text(7);
    out.back().QueuedAt = r.Int64(8);
  };
  if (after == nullptr) {
    tx.Query(HeadsStatement(false), {account, epoch, past, limit}, scan);
  } else {
    tx.Query(HeadsStatement(true),
             {account, epoch, past, limit, after->QueuedAt, after->OpenedAt, after->RuntimeID,
              after->Turn},
             scan);
  }
  return out;
}

// The head is left out because its turn_id equals the span. Members not yet ready are left out
// too, so the list is complete only for a span whose head Heads has given. An empty span finds
// nothing, as it is stored as NULL.
std::vector<Turn> SpanRest(Tx& tx, std::string_view account, std::string_view epoch,
                           std::string_view span) {
  std::vector<Turn> out;
  tx.Query(std::string("SELECT ") + kTurnColumns +
               " FROM memory_turn INDEXED BY memory_turn_span WHERE span = ?1 AND span IS NOT "
               "NULL AND account_id = ?2 AND epoch = ?3 AND turn_id <> ?1 AND ready = 1 ORDER BY "
               "span_seq",
           {span, account, epoch}, [&](const Row& r) { out.push_back(ScanTurn(r)); });
  return out;
}

// Queued or not, each ready row counts. A session with none is absent from the map rather than
// present with 0.
std::map<std::string, int64_t> ReadyBySession(Tx& tx, std::string_view account,
                                              std::string_view epoch) {
  std::map<std::string, int64_t> out;
  tx.Query(
      "SELECT session_id, count(*) FROM memory_turn WHERE account_id = ? AND epoch = ? AND "
      "ready = 1 GROUP BY session_id",
      {account, epoch}, [&](const Row& r) { out[r.Text(0)] = r.Int64(1); });
  return out;
}

std::vector<std::string> PendingSessions(Tx& tx, std::string_view account, std::string_view epoch) {
  std::vector<std::string> out;
  tx.Query(
      "SELECT DISTINCT session_id FROM memory_turn WHERE account_id = ? AND epoch = ? AND "
      "queued_at IS NULL ORDER BY session_id",
      {account, epoch}, [&](const Row& r) { out.push_back(r.Text(0)); });
  return out;
}

// The value tells whether the turn has landed: true is ready and still to be queued, false is
// still open.
std::map<std::string, bool> PendingLive(Tx& tx, std::string_view account, std::string_view epoch,
                                        std::string_view session_id) {
  std::map<std::string, bool> out;
  tx.Query(
      "SELECT runtime_id, turn, ready FROM memory_turn WHERE account_id = ? AND epoch = ? AND "
      "session_id = ? AND kept_from IS NULL AND queued_at IS NULL",
      {account, epoch, session_id},
      [&](const Row& r) { out[RowKey(r.Text(0), r.Text(1))] = r.Int64(2) == 1; });
  return out;
}

// No login or state is asked for, since a row of any login occupies its key and stops OpenLive
// from adding another.
std::set<std::string> Kept(Tx& tx, const std::set<std::string>& session_ids) {
  std::set<std::string> out;
  if (session_ids.empty()) return out;
  // The ids travel as one JSON list, so any number of sessions is one statement.
  std::string ids;
  base::json::Writer w(ids);
  w.BeginArray();
  for (const std::string& id : session_ids) w.String(id);
  // The array must be closed before the text is bound, or json_each would get malformed JSON. Ids
  // "s1" and "s2" travel as ["s1","s2"].
  w.EndArray();
  tx.Query(
      "SELECT runtime_id, turn FROM memory_turn WHERE session_id IN (SELECT value FROM "
      "json_each(?))",
      {ids}, [&](const Row& r) { out.insert(RowKey(r.Text(0), r.Text(1))); });
  return out;
}

// Not ready comes first, ready second: rows with ready 0, 1, 1 give {1, 2}. A sum over no rows is
// NULL, hence the coalesce to 0.
std::pair<int64_t, int64_t> Counts(Tx& tx) {
  std::pair<int64_t, int64_t> out;
  tx.Query("SELECT coalesce(sum(ready = 0), 0), coalesce(sum(ready = 1), 0) FROM memory_turn", {},
           [&](const Row& r) {
             out = {r.Int64(0), r.Int64(1)};
           });
  return out;
}

}  // namespace quav::memory::dal
