/*
 * Keeps followed sessions in records_record under the source viewer, in two row shapes. An item
 * row has the session as its parent and session/id as its key; the copy row has the kind copy, the
 * session itself as its key and an empty parent. A query by parent therefore reaches items alone,
 * and a statement meant for both shapes needs a second condition for the copy. An item's seq is
 * stored as its sort as well, which is what ItemsAbove and Items bound their reads by.
 */
#include "app/module/records/dal/viewer.h"

#include <string>
#include <vector>

#include "app/internal/store/store.h"
#include "app/module/records/dal/rows.h"

namespace quav::records::dal {

using internal::FirstBody;
using store::Arg;
using store::Row;
using store::Tx;

void KeepItem(Tx& tx, std::string_view server, std::string_view session, std::string_view kind,
              std::string_view id, int64_t seq, std::string_view body, int64_t now_ms) {
  // The conflict key has no session column, so the session goes into the key: id m1 of sessions s1
  // and s2 becomes s1/m1 and s2/m1, and the two do not collide.
  std::string key(session);
  key += "/";
  key += id;
  // A seq equal to or below the held one changes nothing, touched_at included: with 7 held, 7 or 5
  // is ignored and 8 replaces the row.
  tx.Exec(
      "INSERT INTO records_record (server, source, kind, key, parent, sort, body, seq, "
      "touched_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (server, source, kind, key) DO UPDATE SET parent = excluded.parent, sort = "
      "excluded.sort, body = excluded.body, seq = excluded.seq, "
      "touched_at = excluded.touched_at WHERE excluded.seq > records_record.seq",
      server, "viewer", kind, key, session, seq, store::Binary{body}, seq, now_ms);
}

void ItemsAbove(
    Tx& tx, std::string_view server, std::string_view session, int64_t from,
    const std::function<void(std::string_view kind, std::string_view key, int64_t sort)>& fn) {
  tx.Query(
      "SELECT kind, key, sort FROM records_record WHERE server = ? AND source = ? AND parent = ? "
      "AND kind IN ('message', 'turn', 'request') AND sort > ?",
      {server, "viewer", session, from},
      [&](const Row& r) { fn(r.View(0), r.View(1), r.Int64(2)); });
}

// Both bounds are exclusive: with sorts 11 to 19 held, after 10, before 18 and most 3 give 17, 16,
// 15 newest first, else 11, 12, 13.
void Items(Tx& tx, std::string_view server, std::string_view session, std::string_view kind,
           int64_t after, int64_t before, int64_t most, bool newest_first, const BodyFunc& fn) {
  std::string sql =
      "SELECT body FROM records_record WHERE server = ? AND source = ? AND kind = ? AND "
      "parent = ? AND sort > ?";
  std::vector<Arg> args{server, "viewer", kind, session, after};
  // Arguments bind by position, so each added condition and its argument are appended together.
  if (before > 0) {
    sql += " AND sort < ?";
    args.emplace_back(before);
  }
  sql += newest_first ? " ORDER BY sort DESC LIMIT ?" : " ORDER BY sort LIMIT ?";
  args.emplace_back(most);
  tx.QueryList(sql, args, [&](const Row& r) { fn(r.View(0)); });
}

void DropItems(Tx& tx, std::string_view server, std::string_view session) {
  tx.Exec(
      "DELETE FROM records_record WHERE server = ? AND source = ? AND parent = ? AND kind "
      "IN ('message', 'turn', 'request')",
      server, "viewer", session);
}

std::optional<std::string> CopyBody(Tx& tx, std::string_view server, std::string_view session) {
  return FirstBody(tx,
                   "SELECT body FROM records_record WHERE server = ? AND source = ? AND kind = "
                   "'copy' AND key = ?",
                   {server, "viewer", session});
}

void PutCopy(Tx& tx, std::string_view server, std::string_view session, std::string_view body,
             int64_t now_ms) {
  tx.Exec(
      "INSERT INTO records_record (server, source, kind, key, parent, sort, body, seq, "
      "touched_at) VALUES (?, ?, 'copy', ?, '', 0, ?, 0, ?) "
      "ON CONFLICT (server, source, kind, key) DO UPDATE SET body = excluded.body, "
      "touched_at = excluded.touched_at",
      server, "viewer", session, store::Binary{body}, now_ms);
}

// Updates a held copy only: with no such row nothing is written, where PutCopy would insert one.
void SetCopyBody(Tx& tx, std::string_view server, std::string_view session, std::string_view body,
                 int64_t now_ms) {
  tx.Exec(
      "UPDATE records_record SET body = ?, touched_at = ? WHERE server = ? AND source = ? AND "
      "kind = 'copy' AND key = ?",
      store::Binary{body}, now_ms, server, "viewer", session);
}

void DropCopyRecord(Tx& tx, std::string_view server, std::string_view session) {
  tx.Exec(
      "DELETE FROM records_record WHERE server = ? AND source = ? AND kind = 'copy' AND key = ?",
      server, "viewer", session);
}

// AND binds tighter than OR, so the kind test limits the key match alone and items of any kind go
// by their parent.
void DropViewerCopy(Tx& tx, std::string_view server, std::string_view session) {
  tx.Exec(
      "DELETE FROM records_record WHERE server = ? AND source = ? AND (parent = ? OR kind = "
      "'copy' AND key = ?)",
      server, "viewer", session, session);
}

// One row older than the cutoff lists the session, even when its other rows are newer; UNION gives
// a session found by both halves once.
std::vector<std::string> StaleSessions(Tx& tx, int64_t cutoff) {
  std::vector<std::string> sessions;
  tx.Query(
      "SELECT DISTINCT parent FROM records_record WHERE source = ? AND kind <> 'copy' AND "
      "touched_at < ?\nUNION SELECT key FROM records_record WHERE source = ? AND kind = 'copy' "
      "AND touched_at < ?",
      {"viewer", cutoff, "viewer", cutoff}, [&](const Row& r) { sessions.push_back(r.Text(0)); });
  return sessions;
}

// Rowids are collected first, so no row is deleted while the query is still reading. With 250 rows
// and most 100, successive calls return 100, 100 and 50; a count below most means none are left.
int64_t DropSessionRows(Tx& tx, std::string_view session, int64_t most) {
  std::vector<int64_t> rows;
  tx.Query(
      "SELECT rowid FROM records_record WHERE source = ? AND (parent = ? OR kind = "
      "'copy' AND key = ?) LIMIT ?",
      {"viewer", session, session, most}, [&](const Row& r) { rows.push_back(r.Int64(0)); });
  for (int64_t rowid : rows) tx.Exec("DELETE FROM records_record WHERE rowid = ?", rowid);
  return static_cast<int64_t>(rows.size());
}

}  // namespace quav::records::dal
