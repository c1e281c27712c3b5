/*
 * Keeps the bookkeeping of the local copy in SQLite: how far each feed has been applied, which
 * account the copy belongs to, and how its rows are removed. Feeds are keyed by server and source,
 * and setting a value overwrites the earlier row. All functions run on the caller's Tx, so a
 * cursor can be committed together with the records it stands for, and a drop of several tables
 * takes effect as a whole. Neither drop touches the stored owner, which changes through
 * SetCopyOwner alone.
 */
#include "app/module/records/dal/copy.h"

#include <string>
#include <vector>

#include "app/internal/store/store.h"
#include "app/module/records/dal/rows.h"

namespace quav::records::dal {

using internal::First;
using internal::Int0;
using internal::Text0;
using store::Arg;
using store::Row;
using store::Tx;

namespace {

// The usage turns and pulls of every server but this one; the empty server takes them all.
void dropUsage(Tx& tx, std::string_view server) {
  // The value is bound twice: for an empty server the first test is true for every row, otherwise
  // the second one spares the rows of that server.
  tx.Exec("DELETE FROM records_usage_turn WHERE ? = '' OR server <> ?", server, server);
  tx.Exec("DELETE FROM records_usage_pull WHERE ? = '' OR server <> ?", server, server);
}

}  // namespace

// A feed with no row and one stored at 0 both give 0; FeedOf tells them apart.
int64_t Cursor(Tx& tx, std::string_view server, std::string_view source) {
  return First(tx, "SELECT seq FROM records_feed WHERE server = ? AND source = ?", {server, source},
               Int0)
      .value_or(0);
}

void SetCursor(Tx& tx, std::string_view server, std::string_view source, int64_t seq,
               int64_t now_ms) {
  // The upsert needs a unique key over (server, source). It writes cursor and sync time together,
  // so the two always describe the same sync.
  tx.Exec(
      "INSERT INTO records_feed (server, source, seq, synced_at) VALUES (?, ?, ?, ?) ON CONFLICT "
      "(server, source) DO UPDATE SET seq = excluded.seq, synced_at = excluded.synced_at",
      server, source, seq, now_ms);
}

std::optional<Synced> FeedOf(Tx& tx, std::string_view server, std::string_view source) {
  return First(tx, "SELECT seq, synced_at FROM records_feed WHERE server = ? AND source = ?",
               {server, source}, [](const Row& r) {
                 return Synced{r.Int64(0), r.Int64(1)};
               });
}

std::optional<int64_t> SyncedAt(Tx& tx, std::string_view server, std::string_view source) {
  return First(tx, "SELECT synced_at FROM records_feed WHERE server = ? AND source = ?",
               {server, source}, Int0);
}

// The token sits in a table of its own, so SetCursor leaves it alone and it can exist before the
// feed has a cursor.
std::string Resume(Tx& tx, std::string_view server, std::string_view source) {
  return First(tx, "SELECT resume FROM records_feed_resume WHERE server = ? AND source = ?",
               {server, source}, Text0)
      .value_or("");
}

void SetResume(Tx& tx, std::string_view server, std::string_view source, std::string_view resume) {
  tx.Exec(
      "INSERT INTO records_feed_resume (server, source, resume) VALUES (?, ?, ?) ON "
      "CONFLICT (server, source) DO UPDATE SET resume = excluded.resume",
      server, source, resume);
}

void DropResume(Tx& tx, std::string_view server, std::string_view source) {
  tx.Exec("DELETE FROM records_feed_resume WHERE server = ? AND source = ?", server, source);
}

std::optional<Owner> CopyOwner(Tx& tx) {
  return First(tx, "SELECT server, account_id FROM records_copy_owner WHERE id = 1", {},
               [](const Row& r) {
                 return Owner{r.Text(0), r.Text(1)};
               });
}

void SetCopyOwner(Tx& tx, std::string_view server, std::string_view account_id) {
  // The fixed id 1 keeps the table to a single row: a new account replaces the former one.
  tx.Exec(
      "INSERT INTO records_copy_owner (id, server, account_id) VALUES (1, ?, ?) ON CONFLICT (id) "
      "DO UPDATE SET server = excluded.server, account_id = excluded.account_id",
      server, account_id);
}

// Server and account must both match; with no owner stored the answer is false.
bool CopyOf(Tx& tx, std::string_view server, std::string_view account_id) {
  return First(tx,
               "SELECT 1 FROM records_copy_owner WHERE id = 1 AND server = ? AND account_id = ?",
               {server, account_id}, Int0)
      .has_value();
}

bool HoldsOther(Tx& tx, std::string_view server) {
  bool holds = false;
  const auto found = [&](const Row&) { holds = true; };
  // The empty server asks for any row at all, so it needs no condition. LIMIT 1 applies to the
  // whole union, and one row is enough for the answer.
  if (server.empty()) {
    tx.Query("SELECT 1 FROM records_feed UNION ALL SELECT 1 FROM records_record LIMIT 1", {},
             found);
  } else {
    // "Not equal" is written as two ranges, because SQLite can serve < and > from an index on
    // server but not <>. That is why the same value is bound four times.
    tx.Query(
        "SELECT 1 FROM records_feed WHERE server < ? OR server > ? UNION ALL SELECT 1 FROM "
        "records_record WHERE server < ? OR server > ? LIMIT 1",
        {server, server, server, server}, found);
  }
  return holds;
}

int64_t CountOf(Tx& tx, std::string_view server, std::string_view source) {
  return First(tx, "SELECT count(*) FROM records_record WHERE server = ? AND source = ?",
               {server, source}, Int0)
      .value_or(0);
}

// With an empty server the source is ignored and the tables are emptied.
void DropCopy(Tx& tx, std::string_view server, std::string_view source) {
  const bool whole = server.empty();
  // The condition is one of two fixed texts and the values are bound apart from it. The arguments
  // have to match its placeholders: two for a single source, none for the whole copy.
  const std::string cond = whole ? "1 = 1" : "server = ? AND source = ?";
  std::vector<Arg> args;
  if (!whole) args = {server, source};
  // Search rows are found through the rowids of records_record, so they must go first; once the
  // records are deleted, nothing would lead to them.
  tx.ExecList("DELETE FROM records_search WHERE rowid IN (SELECT rowid FROM records_record WHERE " +
                  cond + ")",
              args);
  tx.ExecList("DELETE FROM records_record WHERE " + cond, args);
  tx.ExecList("DELETE FROM records_swept WHERE " + cond, args);
  // Every inbox item of the chat feed went with its source.
  if (whole || source == "chat") {
    tx.ExecList(whole ? "DELETE FROM records_inbox_unread"
                      : "DELETE FROM records_inbox_unread WHERE server = ?",
                whole ? std::vector<Arg>{} : std::vector<Arg>{server});
  }
  // People and usage rows are not kept per source, so dropping one source leaves them alone.
  if (whole) {
    dropUsage(tx, "");
    tx.Exec("DELETE FROM records_people WHERE ? = '' OR server <> ?", "", "");
  }
  tx.ExecList("DELETE FROM records_feed_resume WHERE " + cond, args);
  tx.ExecList("DELETE FROM records_feed WHERE " + cond, args);
}

// Here too the search rows go before the records that lead to them. Unlike DropCopy, it takes all
// sources of the other servers at once and leaves this server's rows as they are.
void DropOtherServers(Tx& tx, std::string_view server) {
  tx.Exec(
      "DELETE FROM records_search WHERE rowid IN (SELECT rowid FROM records_record WHERE server "
      "<> ?)",
      server);
  tx.Exec("DELETE FROM records_record WHERE server <> ?", server);
  tx.Exec("DELETE FROM records_swept WHERE server <> ?", server);
  tx.Exec("DELETE FROM records_inbox_unread WHERE server <> ?", server);
  dropUsage(tx, server);
  tx.Exec("DELETE FROM records_people WHERE ? = '' OR server <> ?", server, server);
  tx.Exec("DELETE FROM records_feed_resume WHERE server <> ?", server);
  tx.Exec("DELETE FROM records_feed WHERE server <> ?", server);
}

}  // namespace quav::records::dal
