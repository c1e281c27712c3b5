/*
 * Stores the entries handed to the secretary and, in secretary_decided, the last decision on each
 * arrival. Reads that return a HandedRow share one column list and one scanner. An entry goes from
 * state 1 to 2 through GiveHanded, while PutHanded writes whatever state its row carries.
 * GiveHanded and SeeHanded match handed_at as well as the reference, so a caller with an old
 * reading cannot touch an entry handed over again since.
 */
#include "app/module/secretary/dal/handed.h"

#include <string>
#include <vector>

#include "app/internal/store/store.h"
#include "app/module/secretary/dal/followed.h"
#include "base/utf8.h"

namespace quav::secretary::dal {
namespace {

// Scan reads these columns by position, so a change of order must be made in both. The trailing
// space lets a clause be appended directly.
constexpr char kSelect[] =
    "SELECT ref, kind, title, state, note, quiet, handed_at, settled_at, session, seen FROM "
    "secretary_handed ";

HandedRow Scan(const store::Row& r) {
  HandedRow h;
  h.ref = r.Text(0);
  h.kind = r.Text(1);
  h.title = r.Text(2);
  h.state = r.Int64(3);
  h.note = r.IsNull(4) ? "" : r.Text(4);
  h.quiet = r.Int64(5) != 0;
  h.handedAt = r.Int64(6);
  h.settledAt = r.IsNull(7) ? 0 : r.Int64(7);
  h.session = r.IsNull(8) ? "" : r.Text(8);
  h.seen = r.IsNull(9) ? 0 : r.Int64(9);
  return h;
}

// The rest becomes part of the SQL and nothing is bound, so it takes fixed clauses; a value needs
// a placeholder, as in GetHanded.
std::vector<HandedRow> Rows(store::Tx& tx, std::string_view rest) {
  std::vector<HandedRow> out;
  tx.Query(std::string(kSelect) + std::string(rest), {},
           [&](const store::Row& r) { out.push_back(Scan(r)); });
  return out;
}

}  // namespace

std::optional<HandedRow> GetHanded(store::Tx& tx, std::string_view ref) {
  std::optional<HandedRow> out;
  tx.Query(std::string(kSelect) + "WHERE ref = ?", {ref}, [&](const store::Row& r) {
    if (!out) out = Scan(r);
  });
  return out;
}

std::optional<HandedRow> HandedFor(store::Tx& tx, std::string_view session) {
  std::optional<HandedRow> out;
  tx.Query(
      std::string(kSelect) + "WHERE session = ? AND state IN (1, 2) ORDER BY handed_at LIMIT 1",
      {session}, [&](const store::Row& r) {
        if (!out) out = Scan(r);
      });
  return out;
}

// The row's seen is not written: an update leaves the stored one as it is, and SeeHanded is what
// sets it.
void PutHanded(store::Tx& tx, const HandedRow& h) {
  // The trimmed text only decides whether the session is blank and goes in as NULL; any other
  // session is stored as given.
  const std::string_view session = base::TrimUnicodeSpace(h.session);
  tx.Exec(
      "INSERT INTO secretary_handed (ref, kind, title, state, note, quiet, handed_at, settled_at, "
      "session) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (ref) DO UPDATE SET "
      "kind = excluded.kind, title = excluded.title, state = excluded.state, "
      "note = excluded.note, quiet = excluded.quiet, handed_at = excluded.handed_at, "
      "settled_at = excluded.settled_at, session = excluded.session",
      h.ref, h.kind, h.title, h.state, h.note.empty() ? store::Arg(nullptr) : store::Arg(h.note),
      h.quiet, h.handedAt, h.settledAt == 0 ? store::Arg(nullptr) : store::Arg(h.settledAt),
      session.empty() ? store::Arg(nullptr) : store::Arg(h.session));
}

void LetGoHandedSession(store::Tx& tx, const HandedRow& h) {
  if (h.session.empty()) return;
  UnfollowHanded(tx, h.session);
}

std::vector<HandedRow> RecentHanded(store::Tx& tx) {
  // The condition sorts as 1 or 0, so active entries come before newer settled ones. The limit
  // covers both: with 60 active entries, 10 of them and every settled one are left out.
  return Rows(tx, "ORDER BY state IN (1, 2) DESC, handed_at DESC LIMIT 50");
}

std::vector<HandedRow> ActiveHanded(store::Tx& tx) {
  return Rows(tx, "WHERE state IN (1, 2) ORDER BY handed_at");
}

std::vector<HandedRow> QueuedHanded(store::Tx& tx) {
  return Rows(tx, "WHERE state = 1 ORDER BY handed_at");
}

// Giving twice, or giving a settled entry, changes nothing. An entry read at handed_at 100 and
// handed again at 200 stays queued, since the new hand-over has not been given.
void GiveHanded(store::Tx& tx, std::string_view ref, int64_t handed_at) {
  tx.Exec("UPDATE secretary_handed SET state = 2 WHERE ref = ? AND state = 1 AND handed_at = ?",
          ref, handed_at);
}

// The version replaces the stored one without a comparison, so keeping it the greatest is up to
// the caller.
void SeeHanded(store::Tx& tx, std::string_view ref, int64_t handed_at, int64_t version) {
  tx.Exec("UPDATE secretary_handed SET seen = ? WHERE ref = ? AND handed_at = ?", version, ref,
          handed_at);
}

std::vector<HandedWith> WithSecretary(store::Tx& tx) {
  std::vector<HandedWith> out;
  tx.Query(
      "SELECT ref, title, COALESCE(session, '') FROM secretary_handed WHERE state = 2 ORDER BY "
      "handed_at",
      {}, [&](const store::Row& r) {
        out.push_back(HandedWith{r.Text(0), r.Text(1), r.Text(2)});
      });
  return out;
}

bool AnyQueued(store::Tx& tx) {
  bool found = false;
  tx.Query("SELECT 1 FROM secretary_handed WHERE state = 1 LIMIT 1", {},
           [&](const store::Row&) { found = true; });
  return found;
}

// This seen is a text version, unlike the integer of the same name in secretary_handed.
std::string DecidedSeen(store::Tx& tx, std::string_view ref) {
  std::string out;
  tx.Query("SELECT seen FROM secretary_decided WHERE ref = ?", {ref},
           [&](const store::Row& r) { out = r.Text(0); });
  return out;
}

// One row is kept for a reference, so a decision under a new version replaces the earlier one and
// DecidedSeen then returns the new version.
void Decide(store::Tx& tx, std::string_view ref, std::string_view seen, std::string_view decision,
            int64_t at_ms) {
  tx.Exec(
      "INSERT INTO secretary_decided (ref, seen, decision, at) VALUES (?, ?, ?, ?) ON CONFLICT "
      "(ref) DO UPDATE SET seen = excluded.seen, decision = excluded.decision, at = excluded.at",
      ref, seen, decision, at_ms);
}

}  // namespace quav::secretary::dal
