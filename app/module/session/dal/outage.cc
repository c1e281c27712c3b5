/*
 * Finds sessions whose newest turn failed for an outage reason, then dates the start of the
 * failures. StoppedByOutage and StoppedAmong each collect their matches first and hand the list to
 * FillSince, which queries every session's recent turns again. LastCompleted stands apart and
 * looks at completed turns of one harness.
 */
#include "app/module/session/dal/outage.h"

#include "app/internal/store/store.h"

namespace quav::session::dal {
namespace {

// The same four numbers are written out in the SQL of StoppedByOutage. Change both together, or it
// will disagree with StoppedAmong, which filters through this function.
bool IsOutage(int64_t reason) { return reason == 3 || reason == 4 || reason == 5 || reason == 9; }

// How far back the run of outage failures is looked for.
constexpr int kSinceTurns = 20;

// Moves Since back over the unbroken run of outage failures that ends the session's history.
void FillSince(store::Tx& tx, std::vector<Stopped>& list) {
  for (Stopped& s : list) {
    s.Since = s.FailedAt;
    // Rows older than the end of the run are skipped by this flag. Without it an outage failure
    // from before a completed turn would pull Since too far back.
    bool broken = false;
    tx.Query(
        "SELECT state, end_reason, COALESCE(ended_at, opened_at) FROM session_turn "
        "WHERE session_id = ? ORDER BY seq DESC LIMIT ?",
        {s.SessionID, kSinceTurns}, [&](const store::Row& row) {
          if (broken) return;
          if (row.Int64(0) != 3 || !IsOutage(row.Int64(1))) {
            broken = true;
            return;
          }
          // Rows come newest first, so the last assignment is the oldest turn of the run. A run
          // longer than kSinceTurns is dated from the oldest turn looked at.
          s.Since = base::FromUnixMilli(row.Int64(2));
        });
  }
}

}  // namespace

bool OutageReason(model::EndReason reason) { return IsOutage(static_cast<int64_t>(reason)); }

std::vector<Stopped> StoppedByOutage(store::Tx& tx) {
  std::vector<Stopped> out;
  tx.Query(
      "SELECT s.id, s.title, s.harness, t.end_reason, COALESCE(t.error, ''), "
      "COALESCE(t.ended_at, t.opened_at) FROM session_turn t "
      "JOIN session_session s ON s.id = t.session_id "
      "WHERE t.state = 3 AND t.end_reason IN (3, 4, 5, 9) AND s.state = 1 AND NOT EXISTS "
      "(SELECT 1 FROM session_turn n WHERE n.session_id = t.session_id AND n.seq > t.seq)",
      {}, [&](const store::Row& row) {
        Stopped s;
        s.SessionID = row.Text(0);
        s.Title = row.Text(1);
        s.Harness = row.Text(2);
        s.Reason = static_cast<model::EndReason>(row.Int64(3));
        s.Error = row.Text(4);
        s.FailedAt = base::FromUnixMilli(row.Int64(5));
        out.push_back(std::move(s));
      });
  FillSince(tx, out);
  return out;
}

std::vector<Stopped> StoppedAmong(store::Tx& tx, const std::vector<std::string>& ids) {
  std::vector<Stopped> out;
  for (const std::string& id : ids) {
    tx.Query(
        "SELECT t.state, t.end_reason, COALESCE(t.error, ''), "
        "COALESCE(t.ended_at, t.opened_at), s.title, s.harness FROM session_turn t "
        "JOIN session_session s ON s.id = t.session_id "
        "WHERE t.session_id = ? AND s.state = 1 ORDER BY t.seq DESC LIMIT 1",
        {id}, [&](const store::Row& row) {
          // The check follows LIMIT 1 on purpose: inside the WHERE it would pick an older failure
          // beneath a newer completed turn.
          if (row.Int64(0) != 3 || !IsOutage(row.Int64(1))) return;
          Stopped s;
          s.SessionID = id;
          s.Reason = static_cast<model::EndReason>(row.Int64(1));
          s.Error = row.Text(2);
          s.FailedAt = base::FromUnixMilli(row.Int64(3));
          s.Title = row.Text(4);
          s.Harness = row.Text(5);
          out.push_back(std::move(s));
        });
  }
  FillSince(tx, out);
  return out;
}

// The newest turn is chosen by its opening, not its end, and archived sessions count as well.
std::optional<base::Time> LastCompleted(store::Tx& tx, std::string_view harness) {
  std::optional<base::Time> at;
  tx.Query(
      "SELECT COALESCE(t.ended_at, t.opened_at) FROM session_turn t "
      "JOIN session_session s ON s.id = t.session_id "
      "WHERE t.state = 2 AND s.harness = ? ORDER BY t.opened_at DESC LIMIT 1",
      {harness}, [&](const store::Row& row) { at = base::FromUnixMilli(row.Int64(0)); });
  return at;
}

}  // namespace quav::session::dal
