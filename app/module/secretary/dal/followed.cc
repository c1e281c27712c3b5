/*
 * Keeps the sessions the secretary follows, a row each, with marks beside them in secretary_state
 * whose keys end in the session id. Follows reads a row with its revision, and FollowUnchanged and
 * AckNews later match it against the stored one, so news is acknowledged only for the follow that
 * was read. AckNews then moves the revision, which makes the same reading stale. Ending a follow
 * deletes its row before DropUnfollowed runs, because that call looks for workers with no row
 * left.
 */
#include "app/module/secretary/dal/followed.h"

#include <string>

#include "app/internal/store/store.h"
#include "app/module/secretary/dal/owned.h"
#include "app/module/secretary/dal/state.h"

namespace quav::secretary::dal {
namespace {

// Follows spells this prefix out in its SQL, so the two must change together.
std::string Revision(std::string_view session) { return "news-revision:" + std::string(session); }

}  // namespace

// A follow already there keeps its since, so a reader holding that moment still matches it. With
// started 0 and since 100 stored, a call with true and 200 leaves started 1 and since 100; a later
// call with false does not lower started.
void Follow(store::Tx& tx, std::string_view session, bool started, int64_t since,
            int64_t status_seen) {
  tx.Exec(
      "INSERT INTO secretary_followed (session_id, started, status_seen, since) VALUES (?, ?, ?, "
      "?) ON CONFLICT(session_id) DO UPDATE SET started = max(started, excluded.started)",
      session, started ? 1 : 0, status_seen, since);
}

void FollowOnce(store::Tx& tx, std::string_view session, int64_t since) {
  tx.Exec(
      "INSERT INTO secretary_followed (session_id, started, status_seen, since) VALUES (?, 0, 0, "
      "?) ON CONFLICT(session_id) DO NOTHING",
      session, since);
  // The mark is written even when the follow was there already, so OutlastsTurn then keeps that
  // follow through unanswered turns too.
  PutState(tx, "follow-once:" + std::string(session), "1");
}

void Unfollow(store::Tx& tx, std::string_view session) {
  tx.Exec("DELETE FROM secretary_followed WHERE session_id = ?", session);
  tx.Exec("DELETE FROM secretary_state WHERE key IN (?, ?)", "follow-once:" + std::string(session),
          "stalled:" + std::string(session));
  // Must follow the delete above: run earlier, it would still find the session followed and keep
  // what it owns.
  DropUnfollowed(tx);
}

// For a session the secretary started the delete matches nothing, and DropUnfollowed, finding the
// row still there, leaves its objects alone.
void UnfollowHanded(store::Tx& tx, std::string_view session) {
  tx.Exec("DELETE FROM secretary_followed WHERE session_id = ? AND started = 0", session);
  DropUnfollowed(tx);
}

// The once mark counts only while answered is false; the other three reasons hold either way. A
// marked session with nothing handed, owned or waiting gives true for an unanswered turn and false
// for an answered one.
bool OutlastsTurn(store::Tx& tx, std::string_view session, bool answered) {
  bool stays = false;
  tx.Query(
      "SELECT (NOT ? AND EXISTS (SELECT 1 FROM secretary_state WHERE key = ?)) OR EXISTS (SELECT "
      "1 FROM secretary_handed WHERE session = ? AND state IN (1, 2)) OR EXISTS (SELECT 1 FROM "
      "secretary_owned WHERE worker = ?) OR EXISTS (SELECT 1 FROM secretary_passed WHERE worker "
      "= ? AND state = 1)",
      {answered, "follow-once:" + std::string(session), session, session, session},
      [&](const store::Row& r) { stays = r.Int64(0) != 0; });
  return stays;
}

// The since check protects a follow begun after the turn's own: if the turn belongs to since 100
// and the session was followed anew at 200, nothing is ended.
void EndWithTurn(store::Tx& tx, std::string_view session, int64_t since, bool answered) {
  bool same = false;
  tx.Query("SELECT 1 FROM secretary_followed WHERE session_id = ? AND since = ?", {session, since},
           [&](const store::Row&) { same = true; });
  if (same && !OutlastsTurn(tx, session, answered)) Unfollow(tx, session);
}

std::vector<std::string> Following(store::Tx& tx) {
  std::vector<std::string> out;
  tx.Query("SELECT session_id FROM secretary_followed ORDER BY since, session_id", {},
           [&](const store::Row& r) { out.push_back(r.Text(0)); });
  return out;
}

std::vector<FollowRow> Follows(store::Tx& tx) {
  std::vector<FollowRow> out;
  // A session without a revision mark reads as 0, the same default FollowUnchanged and AckNews
  // compare with, so its first news can be acknowledged.
  tx.Query(
      "SELECT session_id, started, status_seen, since, COALESCE((SELECT CAST(value AS "
      "INTEGER) FROM secretary_state WHERE key = 'news-revision:' || session_id), 0) FROM "
      "secretary_followed ORDER BY since",
      {}, [&](const store::Row& r) {
        out.push_back(FollowRow{r.Text(0), r.Int64(1) != 0, r.Int64(2), r.Int64(3), r.Int64(4)});
      });
  return out;
}

std::vector<FollowRow> FirstFollows(store::Tx& tx, int64_t limit) {
  std::vector<FollowRow> out;
  tx.Query(
      "SELECT session_id, started, status_seen, since FROM secretary_followed ORDER BY since "
      "LIMIT ?",
      {limit}, [&](const store::Row& r) {
        // The revision is not read here but set to 0, so such a row suits AckNews only while the
        // stored count is 0 or absent.
        out.push_back(FollowRow{r.Text(0), r.Int64(1) != 0, r.Int64(2), r.Int64(3), 0});
      });
  return out;
}

int64_t FollowCount(store::Tx& tx) {
  int64_t n = 0;
  tx.Query("SELECT COUNT(*) FROM secretary_followed", {},
           [&](const store::Row& r) { n = r.Int64(0); });
  return n;
}

std::set<std::string> OnceFollows(store::Tx& tx) {
  std::set<std::string> out;
  // 12 is the length of "follow-once:". The marks alone are read, with no check that a follow row
  // exists.
  tx.Query("SELECT key FROM secretary_state WHERE key GLOB ?", {"follow-once:*"},
           [&](const store::Row& r) { out.insert(r.Text(0).substr(12)); });
  return out;
}

std::map<std::string, int64_t> StallsTold(store::Tx& tx) {
  std::map<std::string, int64_t> out;
  // 8 is the length of "stalled:"; the moment is kept as decimal text, as TellStall writes it,
  // hence the cast.
  tx.Query("SELECT key, CAST(value AS INTEGER) FROM secretary_state WHERE key GLOB ?",
           {"stalled:*"}, [&](const store::Row& r) { out[r.Text(0).substr(8)] = r.Int64(1); });
  return out;
}

void TellStall(store::Tx& tx, std::string_view session, int64_t quiet_since) {
  PutState(tx, "stalled:" + std::string(session), std::to_string(quiet_since));
}

std::set<std::string> Briefed(store::Tx& tx) {
  std::set<std::string> out;
  tx.Query("SELECT key FROM secretary_state WHERE key GLOB 'brief:*' OR key GLOB 'brief-failed:*'",
           {}, [&](const store::Row& r) {
             const std::string key = r.Text(0);
             // Neither prefix has a colon before its last character, so cutting at the first one
             // serves both and leaves any later colon in the id: "brief:a:b" gives "a:b".
             out.insert(key.substr(key.find(':') + 1));
           });
  return out;
}

bool FollowUnchanged(store::Tx& tx, std::string_view session, int64_t seen, int64_t since,
                     int64_t revision) {
  bool match = false;
  tx.Query(
      "SELECT 1 FROM secretary_followed WHERE session_id = ? AND status_seen = ? AND since = ? "
      "AND COALESCE((SELECT CAST(value AS INTEGER) FROM secretary_state WHERE key = ?), 0) = ?",
      {session, seen, since, Revision(session), revision},
      [&](const store::Row&) { match = true; });
  return match;
}

bool AckNews(store::Tx& tx, const FollowRow& read, int64_t status, bool busy) {
  // The check and the write are one statement, with the same conditions as FollowUnchanged, so a
  // row that has moved on is left untouched.
  tx.Exec(
      "UPDATE secretary_followed SET status_seen = ? WHERE session_id = ? AND status_seen = ? AND "
      "since = ? AND COALESCE((SELECT CAST(value AS INTEGER) FROM secretary_state WHERE key = ?), "
      "0) = ?",
      status, read.Session, read.Seen, read.Since, Revision(read.Session), read.Revision);
  // Read before the calls below, which run writes of their own.
  if (tx.Changes() == 0) return false;
  if (!busy) DeleteState(tx, "stalled:" + read.Session);
  // Needed even when the status stays the same: after an acknowledgement at revision 7 the count
  // moves on, so a second one still holding 7 returns false.
  MoveRevision(tx, read.Session);
  return true;
}

// Neither since nor the revision is checked or moved; a reader holding a different Seen no longer
// matches afterwards.
bool SetSeen(store::Tx& tx, std::string_view session, int64_t status) {
  tx.Exec("UPDATE secretary_followed SET status_seen = ? WHERE session_id = ?", status, session);
  return tx.Changes() > 0;
}

void MoveRevision(store::Tx& tx, std::string_view session) { CountUp(tx, Revision(session)); }

// Either key sets the flag, so a failed brief counts here just as a kept one does.
std::vector<EndRow> EndRows(store::Tx& tx) {
  std::vector<EndRow> out;
  tx.Query(
      "SELECT f.session_id, f.status_seen, EXISTS (SELECT 1 FROM secretary_state WHERE key IN "
      "('brief:' || f.session_id, 'brief-failed:' || f.session_id)) FROM secretary_followed f "
      "ORDER BY f.since",
      {}, [&](const store::Row& r) {
        out.push_back(EndRow{r.Text(0), r.Int64(1), r.Int64(2) != 0});
      });
  return out;
}

bool FollowsSwept(store::Tx& tx) { return HasState(tx, "follows-swept"); }

void SweptFollows(store::Tx& tx) { PutState(tx, "follows-swept", "1"); }

}  // namespace quav::secretary::dal
