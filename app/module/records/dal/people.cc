/*
 * Reads and writes people and usage turns, with one row per account for the state of its pull.
 * PutPerson stores a person as fresh, MarkPeopleStale flags the rows without removing them, and
 * PeopleOf reports the flag. EachPerson and Person return bodies whether stale or not.
 * PutUsagePull writes the row that PullNextOf and PullTimesOf each read a part of.
 */
#include "app/module/records/dal/people.h"

#include <string>
#include <vector>

#include "app/internal/store/store.h"
#include "app/module/records/dal/rows.h"

namespace quav::records::dal {

using internal::Bodies;
using internal::First;
using internal::FirstBody;
using store::Arg;
using store::Row;
using store::Tx;

void EachPerson(Tx& tx, std::string_view server, const BodyFunc& fn) {
  Bodies(tx, "SELECT body FROM records_people WHERE server = ?", {server}, fn);
}

std::optional<std::string> Person(Tx& tx, std::string_view server, std::string_view id) {
  return FirstBody(tx, "SELECT body FROM records_people WHERE server = ? AND id = ?", {server, id});
}

// Writes one question mark per id, so three ids give IN (?, ?, ?). An id that is not held brings
// no call, and a repeated one brings a single call, so the caller must match rows by id and not by
// position or count. sqlite takes an empty list as matching nothing.
void PeopleOf(Tx& tx, std::string_view server, const std::vector<std::string>& ids,
              const std::function<void(const HeldRow&)>& fn) {
  std::string sql =
      "SELECT id, body, read_at, stale FROM records_people WHERE server = ? AND id IN (";
  std::vector<Arg> args{Arg(server)};
  for (size_t i = 0; i < ids.size(); ++i) {
    sql += i == 0 ? "?" : ", ?";
    args.emplace_back(ids[i]);
  }
  sql += ")";
  tx.QueryList(sql, args, [&](const Row& r) {
    fn(HeldRow{r.View(0), r.View(1), r.Int64(2), r.Int64(3) != 0});
  });
}

// A replace removes the old row and inserts a new one, so a column added to the table must be
// named here or it falls back to its default.
void PutPerson(Tx& tx, std::string_view server, std::string_view id, std::string_view body,
               int64_t now_ms) {
  tx.Exec(
      "INSERT OR REPLACE INTO records_people (server, id, body, read_at, stale) VALUES "
      "(?, ?, ?, ?, 0)",
      server, id, store::Binary{body}, now_ms);
}

// Body and read_at stay as they were, so a stale person can still be read.
void MarkPeopleStale(Tx& tx, std::string_view server) {
  tx.Exec("UPDATE records_people SET stale = 1 WHERE ? = '' OR server = ?", server, server);
}

// None means that no page was recorded for the account, which differs from a row whose next is
// empty.
std::optional<PullNext> PullNextOf(Tx& tx, std::string_view server, std::string_view account_id) {
  return First(
      tx, "SELECT next, pull_after FROM records_usage_pull WHERE server = ? AND account_id = ?",
      {server, account_id}, [](const Row& r) {
        return PullNext{r.Text(0), r.Int64(1)};
      });
}

std::optional<PullTimes> PullTimesOf(Tx& tx, std::string_view server, std::string_view account_id) {
  return First(tx,
               "SELECT pulled_at, pull_after FROM records_usage_pull WHERE server = ? AND "
               "account_id = ?",
               {server, account_id}, [](const Row& r) {
                 return PullTimes{r.Int64(0), r.Int64(1)};
               });
}

// The key is server, account, session and turn together, so pulling the same page again overwrites
// its turns and does not double them.
void PutUsageTurn(Tx& tx, std::string_view server, std::string_view account_id,
                  std::string_view session_id, std::string_view turn_id, int64_t opened_at,
                  std::string_view body) {
  tx.Exec(
      "INSERT INTO records_usage_turn (server, account_id, session_id, turn_id, "
      "opened_at, body) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (server, account_id, "
      "session_id, turn_id) DO UPDATE SET opened_at = excluded.opened_at, body = "
      "excluded.body",
      server, account_id, session_id, turn_id, opened_at, store::Binary{body});
}

// In the update a bare pulled_at is the stored value and excluded.pulled_at the new one. With 1000
// stored and now_ms 5000, a page found too soon keeps 1000 while next and pull_after still change.
// A first insert has no earlier time, so it stores now_ms either way. The flag is bound last
// because its question mark follows the five values.
void PutUsagePull(Tx& tx, std::string_view server, std::string_view account_id,
                  std::string_view next, int64_t now_ms, int64_t pull_after, bool too_soon) {
  tx.Exec(
      "INSERT INTO records_usage_pull (server, account_id, next, pulled_at, pull_after) "
      "VALUES (?, ?, ?, ?, ?) ON CONFLICT (server, account_id) DO UPDATE SET next = "
      "excluded.next, pulled_at = CASE WHEN ? THEN pulled_at ELSE excluded.pulled_at END, "
      "pull_after = excluded.pull_after",
      server, account_id, next, now_ms, pull_after, too_soon);
}

// A turn opened exactly at since_ms is included, and the turns come in no set order.
void UsageTurns(Tx& tx, std::string_view server, std::string_view account_id, int64_t since_ms,
                const BodyFunc& fn) {
  Bodies(tx,
         "SELECT body FROM records_usage_turn WHERE server = ? AND account_id = ? AND "
         "opened_at >= ?",
         {server, account_id, since_ms}, fn);
}

}  // namespace quav::records::dal
