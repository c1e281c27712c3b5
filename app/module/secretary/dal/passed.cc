/*
 * Keeps passed items as table rows that move from waiting to settled to told. AddPassed inserts in
 * state 1, WaitingPasses reads those rows, and SettlePassed or HandBackPassed moves one on. Both
 * match on state = 1, so the first settlement stands and a later one changes nothing.
 * SettledUntold lists what is still to be told, TellPassed ticks it off, and DropTold then lets it
 * go by age.
 */
#include "app/module/secretary/dal/passed.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/internal/store/store.h"

namespace quav::secretary::dal {

// A repeat of a kept item and version leaves the first row as it is, so a settled row does not go
// back to waiting.
void AddPassed(store::Tx& tx, const PassedRow& row) {
  tx.Exec(
      "INSERT INTO secretary_passed (item, kind, version, worker, object, title, text, state, at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, 1, ?) ON CONFLICT (item, version) DO NOTHING",
      row.Item, row.Kind, row.Version, row.Worker, row.Object, row.Title, row.Text, row.At);
}

// Age counts from when the row was passed, not settled, and a row at exactly before_ms stays.
// Untold rows stay however old. Once a row is gone, Passed denies it and AddPassed takes it again.
void DropTold(store::Tx& tx, int64_t before_ms) {
  tx.Exec("DELETE FROM secretary_passed WHERE told = 1 AND at < ?", before_ms);
}

// Cuts the key after its first colon, so "back:chat:5@9" is looked up as "chat:5@9" and colons in
// the item do no harm. It finds only rows already gone, so it has to run after DropTold to catch
// that call's deletions.
void DropStaleBacks(store::Tx& tx) {
  tx.Exec(
      "DELETE FROM secretary_state WHERE (key GLOB 'back:*' OR key GLOB 'answer:*') AND "
      "substr(key, instr(key, ':') + 1) NOT IN (SELECT item || '@' || version FROM "
      "secretary_passed)");
}

bool Passed(store::Tx& tx, std::string_view item, std::string_view version) {
  bool found = false;
  tx.Query("SELECT 1 FROM secretary_passed WHERE item = ? AND version = ?", {item, version},
           [&](const store::Row&) { found = true; });
  return found;
}

// Rows passed in the same millisecond are told apart by the higher rowid.
std::string LastPassed(store::Tx& tx, std::string_view item) {
  std::string out;
  tx.Query(
      "SELECT version FROM secretary_passed WHERE item = ? ORDER BY at DESC, rowid DESC LIMIT 1",
      {item}, [&](const store::Row& r) { out = r.Text(0); });
  return out;
}

std::vector<std::string> CardVersions(store::Tx& tx, std::string_view object) {
  std::vector<std::string> out;
  tx.Query("SELECT version FROM secretary_passed WHERE object = ? AND kind = 'card'", {object},
           [&](const store::Row& r) { out.push_back(r.Text(0)); });
  return out;
}

std::optional<std::pair<std::string, std::string>> PassedMessage(store::Tx& tx,
                                                                 std::string_view item,
                                                                 std::string_view version) {
  std::optional<std::pair<std::string, std::string>> out;
  tx.Query(
      "SELECT worker, object FROM secretary_passed WHERE item = ? AND version = ? AND kind = "
      "'message'",
      {item, version}, [&](const store::Row& r) {
        // Item and version are the conflict key of AddPassed, so at most one row arrives here.
        if (!out) out.emplace(r.Text(0), r.Text(1));
      });
  return out;
}

// Fills just the five selected columns: Object and Title stay empty and At stays 0, so these rows
// are not fit to be stored again.
std::vector<PassedRow> WaitingPasses(store::Tx& tx) {
  std::vector<PassedRow> out;
  tx.Query(
      "SELECT item, kind, version, worker, text FROM secretary_passed WHERE state = 1 ORDER BY at, "
      "rowid",
      {}, [&](const store::Row& r) {
        PassedRow p;
        p.Item = r.Text(0);
        p.Kind = r.Text(1);
        p.Version = r.Text(2);
        p.Worker = r.Text(3);
        p.Text = r.Text(4);
        out.push_back(std::move(p));
      });
  return out;
}

// Leaves told alone, so SettledUntold picks the row up next. The state given must not be 1, or the
// row would go on waiting.
void SettlePassed(store::Tx& tx, std::string_view item, std::string_view version, int64_t state,
                  std::string_view why, int64_t at_ms) {
  tx.Exec(
      "UPDATE secretary_passed SET state = ?, why = ?, settled_at = ? WHERE item = ? AND version = "
      "? AND state = 1",
      state, why, at_ms, item, version);
}

// Setting told in the same statement keeps the row out of SettledUntold, and lets DropTold delete
// it later.
void HandBackPassed(store::Tx& tx, std::string_view item, std::string_view version,
                    std::string_view why, int64_t at_ms) {
  tx.Exec(
      "UPDATE secretary_passed SET state = 3, why = ?, settled_at = ?, told = 1 WHERE item = ? AND "
      "version = ? AND state = 1",
      why, at_ms, item, version);
}

// Several unmarked versions of an item give one entry, placed by the earliest of them: A at 10 and
// 30 with B at 20 gives A, B.
std::vector<std::string> UnmarkedCards(store::Tx& tx) {
  std::vector<std::string> out;
  tx.Query(
      "SELECT item FROM secretary_passed WHERE kind = 'card' AND marked = 0 GROUP BY item ORDER BY "
      "MIN(at)",
      {}, [&](const store::Row& r) { out.push_back(r.Text(0)); });
  return out;
}

// Marks every version of the item, including one passed after the caller read UnmarkedCards in an
// earlier transaction.
void MarkCard(store::Tx& tx, std::string_view item) {
  tx.Exec("UPDATE secretary_passed SET marked = 1 WHERE item = ?", item);
}

// An object without an owner, or owned under an empty name, falls back to its key through the left
// join and NULLIF. One owner row an object keeps the join from repeating a pass.
std::vector<SettledPass> SettledUntold(store::Tx& tx) {
  std::vector<SettledPass> out;
  tx.Query(
      "SELECT p.item, p.kind, p.version, p.worker, COALESCE(NULLIF(o.name, ''), p.object), "
      "p.title, p.why, p.state FROM secretary_passed p LEFT JOIN secretary_owned o ON o.object = "
      "p.object WHERE p.told = 0 AND p.state != 1 ORDER BY p.settled_at, p.item, p.at",
      {}, [&](const store::Row& r) {
        // Filled by position, so the selected columns must keep the order of SettledPass's fields.
        out.push_back(SettledPass{r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4), r.Text(5),
                                  r.Text(6), r.Int64(7)});
      });
  return out;
}

// Matching on the state as well means that only the outcome the caller reported is ticked off; on
// a mismatch the row stays untold.
void TellPassed(store::Tx& tx, std::string_view item, std::string_view version, int64_t state) {
  tx.Exec("UPDATE secretary_passed SET told = 1 WHERE item = ? AND version = ? AND state = ?", item,
          version, state);
}

// Both waiting and given messages count; state 3 is already handed back. For item m and version 7,
// either "back:m@7" or "answer:m@7" takes the message off the list.
std::vector<StalledMessage> StalledMessages(store::Tx& tx, int64_t until_ms) {
  std::vector<StalledMessage> out;
  tx.Query(
      "SELECT p.item, p.version, p.worker, p.object, p.state FROM secretary_passed p WHERE p.kind "
      "= "
      "'message' AND p.state != 3 AND p.at <= ? AND NOT EXISTS (SELECT 1 FROM secretary_state s "
      "WHERE s.key IN ('back:' || p.item || '@' || p.version, 'answer:' || p.item || '@' || "
      "p.version)) ORDER BY p.at, p.item",
      {until_ms}, [&](const store::Row& r) {
        out.push_back(StalledMessage{r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Int64(4)});
      });
  return out;
}

}  // namespace quav::secretary::dal
