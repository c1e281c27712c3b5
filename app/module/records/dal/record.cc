/*
 * Reads and writes records one at a time by server, source, kind and key, the four columns that
 * Put's upsert treats as unique. The rowid ties a record to its full-text row, and Put does not
 * touch that row, so the caller keeps the two in step with DropSearch and PutSearch. Drop clears
 * both, along with the sweep marks of the lists it empties. The unread count is part stored by
 * CountUnread and part worked out when Unread is called.
 */
#include "app/module/records/dal/record.h"

#include <string>
#include <vector>

#include "app/internal/store/store.h"
#include "app/module/records/dal/rows.h"

namespace quav::records::dal {

using internal::First;
using internal::FirstBody;
using internal::Int0;
using internal::Text0;
using store::Arg;
using store::Row;
using store::Tx;

std::optional<std::string> Body(Tx& tx, const Key& k) {
  return FirstBody(
      tx,
      "SELECT body FROM records_record WHERE server = ? AND source = ? AND kind = ? AND key = ?",
      {k.server, k.source, k.kind, k.key});
}

std::optional<std::string> ChatBody(Tx& tx, std::string_view server, std::string_view chat) {
  return FirstBody(tx,
                   "SELECT body FROM records_record WHERE server = ? AND source = 'chat' AND kind "
                   "= 'chat' AND key = ?",
                   {server, chat});
}

std::optional<std::string> ChatSourceBody(Tx& tx, std::string_view server, std::string_view kind,
                                          std::string_view key) {
  return FirstBody(tx,
                   "SELECT body FROM records_record WHERE server = ? AND source = 'chat' AND kind "
                   "= ? AND key = ?",
                   {server, kind, key});
}

std::optional<std::string> InboxBody(Tx& tx, std::string_view server, std::string_view key) {
  return FirstBody(tx,
                   "SELECT body FROM records_record WHERE server = ? AND source = 'chat' AND kind "
                   "= 'inbox' AND key = ?",
                   {server, key});
}

std::optional<std::string> SessionBody(Tx& tx, std::string_view server, std::string_view key) {
  return FirstBody(tx,
                   "SELECT body FROM records_record WHERE server = ? AND source = 'session' AND "
                   "kind = 'session' AND key = ?",
                   {server, key});
}

// Returns an empty string both for a record that is not held and for one whose parent is empty.
// PlaceOf tells the two apart.
std::string Parent(Tx& tx, const Key& k) {
  return First(tx,
               "SELECT parent FROM records_record WHERE server = ? AND source = ? AND kind = ? AND "
               "key = ?",
               {k.server, k.source, k.kind, k.key}, Text0)
      .value_or("");
}

std::optional<Placed> PlaceOf(Tx& tx, const Key& k) {
  return First(tx,
               "SELECT parent, state FROM records_record WHERE server = ? AND source = ? AND kind "
               "= ? AND key = ?",
               {k.server, k.source, k.kind, k.key}, [](const Row& r) {
                 return Placed{r.Text(0), r.Int64(1)};
               });
}

// Put overwrites all three of these columns, so a caller that compares old with new must call this
// first.
std::optional<Was> WasOf(Tx& tx, const Key& k) {
  return First(tx,
               "SELECT text_sha, parent, state FROM records_record WHERE server = ? AND source = "
               "? AND kind = ? AND key = ?",
               {k.server, k.source, k.kind, k.key}, [](const Row& r) {
                 return Was{r.Text(0), Placed{r.Text(1), r.Int64(2)}};
               });
}

// Updates in place on a conflict where a replace would delete and insert, so the rowid stays and
// the search row remains tied to the record. RETURNING gives that rowid for an insert and an
// update alike. The fields are all overwritten, so the caller must fill in those it means to keep.
// The fifteen arguments follow the column list.
int64_t Put(Tx& tx, const Key& k, const Fields& f) {
  return First(
             tx,
             "INSERT INTO records_record (server, source, kind, key, parent, sort, body, seq, "
             "state, tags, due, owner_device, text_sha, touched_at, form) VALUES (?, ?, ?, ?, ?, "
             "?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (server, source, kind, key) DO UPDATE SET "
             "parent = excluded.parent, sort = excluded.sort, body = excluded.body, seq = "
             "excluded.seq, state = excluded.state, tags = excluded.tags, due = excluded.due, "
             "owner_device = excluded.owner_device, text_sha = excluded.text_sha, touched_at = "
             "excluded.touched_at, form = excluded.form RETURNING rowid",
             {k.server, k.source, k.kind, k.key, f.parent, f.sort, store::Binary{f.body}, f.seq,
              f.state, f.tags, f.due, f.owner_device, f.text_sha, f.touched_at, f.form},
             Int0)
      .value_or(0);
}

void DropSearch(Tx& tx, int64_t rowid) {
  tx.Exec("DELETE FROM records_search WHERE rowid = ?", rowid);
}

// Inserts and does not replace, so a record whose text changed needs DropSearch first. The rowid
// must be the record's own, as Put returns it, or a search will join to the wrong record.
void PutSearch(Tx& tx, int64_t rowid, std::string_view title, std::string_view text) {
  tx.Exec("INSERT INTO records_search (rowid, title, text) VALUES (?, ?, ?)", rowid, title, text);
}

// Deletes one record and, for the kinds in cascade, the records whose parent is its key. With
// kinds "message" and "topic" the condition becomes the record itself OR kind IN (?, ?) AND parent
// = ?, and the arguments are server, source, kind, key, "message", "topic", key.
void Drop(Tx& tx, const Key& k, const std::vector<std::string>& cascade) {
  std::string cond = "server = ? AND source = ? AND kind = ? AND key = ?";
  std::vector<Arg> args{k.server, k.source, k.kind, k.key};
  std::string kinds;
  if (!cascade.empty()) {
    for (size_t i = 0; i < cascade.size(); ++i) kinds += i ? ", ?" : "?";
    cond = "server = ? AND source = ? AND (kind = ? AND key = ? OR kind IN (" + kinds +
           ") AND parent = ?)";
    for (const auto& c : cascade) args.emplace_back(c);
    args.emplace_back(k.key);
  }
  // Search rows go first because they are found through the records. Once the records were deleted
  // the subquery would find nothing and the search rows would stay.
  tx.ExecList("DELETE FROM records_search WHERE rowid IN (SELECT rowid FROM records_record WHERE " +
                  cond + ")",
              args);
  tx.ExecList("DELETE FROM records_record WHERE " + cond, args);
  // Without a cascade no child list was emptied, and there are no kinds to name below.
  if (cascade.empty()) return;
  // Clears the marks on the lists under the key, so that Swept does not report them if a record
  // with that key comes back. DropRoot does the opposite and sets them.
  std::vector<Arg> swept{k.server, k.source};
  for (const auto& c : cascade) swept.emplace_back(c);
  swept.emplace_back(k.key);
  tx.ExecList("DELETE FROM records_swept WHERE server = ? AND source = ? AND kind IN (" + kinds +
                  ") AND parent = ?",
              swept);
}

// The delta is added to what is stored, so 5 with -2 becomes 3. The first call for a server stores
// the delta itself.
void CountUnread(Tx& tx, std::string_view server, int64_t delta) {
  tx.Exec(
      "INSERT INTO records_inbox_unread (server, unread) VALUES (?, ?) ON CONFLICT (server) DO "
      "UPDATE SET unread = unread + excluded.unread",
      server, delta);
}

// A snooze runs out by the clock without a write, so the stored count cannot include it and the
// due ones are counted here. With 4 stored and items due at 100 and 200, now_ms 150 gives 5. The
// test on due must agree with kUnreadClause in list.cc, or the count and the unread list will
// differ. ?1 is used twice but bound once.
int64_t Unread(Tx& tx, std::string_view server, int64_t snoozed, int64_t now_ms) {
  return First(tx,
               "SELECT COALESCE((SELECT unread FROM records_inbox_unread WHERE server = ?1), 0) + "
               "(SELECT COUNT(*) FROM records_record WHERE server = ?1 AND source = 'chat' AND "
               "kind = 'inbox' AND parent = '' AND state = ?2 AND due > 0 AND due <= ?3)",
               {server, snoozed, now_ms}, Int0)
      .value_or(0);
}

// The rowid and touch stamp come with the body, so a caller can go on to Touch without another
// lookup.
std::optional<Shown> ShownOf(Tx& tx, const Key& k) {
  return First(tx,
               "SELECT body, rowid, touched_at FROM records_record WHERE server = ? AND source = "
               "? AND kind = ? AND key = ?",
               {k.server, k.source, k.kind, k.key}, [](const Row& r) {
                 return Shown{r.Bytes(0), r.Int64(1), r.Int64(2)};
               });
}

// Writes only when the stamp is older than before, which spares a write on each read. With now
// 1000 and before 900, a stamp of 950 stays and one of 800 becomes 1000. OldRoots compares these
// stamps with its cutoff.
void Touch(Tx& tx, int64_t rowid, int64_t now, int64_t before) {
  tx.Exec("UPDATE records_record SET touched_at = ? WHERE rowid = ? AND touched_at < ?", now, rowid,
          before);
}

// The answer is whether a row exists; the selected 1 is not looked at.
bool Swept(Tx& tx, std::string_view server, std::string_view source, std::string_view kind,
           std::string_view parent) {
  return First(tx,
               "SELECT 1 FROM records_swept WHERE server = ? AND source = ? AND kind = ? AND "
               "parent = ?",
               {server, source, kind, parent}, Int0)
      .has_value();
}

}  // namespace quav::records::dal
