/*
 * Works out one agent's session figures in a single SQL statement, whose inner select folds each
 * session's turns into one row and whose outer select folds those rows into the five totals.
 */
#include "app/module/session/dal/activity.h"

#include "app/internal/store/store.h"

namespace quav::session::dal {

Activity AgentActivity(store::Tx& tx, std::string_view agent_name, base::Time since) {
  Activity out;
  // Per session first (a session without turns counts too), then over the sessions.
  tx.Query(
      "SELECT count(*), COALESCE(SUM(f > 0), 0), COALESCE(SUM(f = 0 AND e > 0), 0), "
      "COALESCE(SUM(n), 0), COALESCE(SUM(d), 0) FROM ("
      "SELECT "
      "SUM(CASE WHEN t.state = 3 AND COALESCE(t.error, '') <> 'interrupted' THEN 1 ELSE 0 END) "
      "AS f, "
      "SUM(CASE WHEN t.state = 2 THEN 1 ELSE 0 END) AS e, "
      "SUM(CASE WHEN t.state IN (2, 3) AND t.ended_at IS NOT NULL THEN 1 ELSE 0 END) AS n, "
      "SUM(CASE WHEN t.state IN (2, 3) AND t.ended_at IS NOT NULL "
      "THEN MAX(t.ended_at - t.opened_at, 0) ELSE 0 END) AS d "
      "FROM session_session s LEFT JOIN session_turn t ON t.session_id = s.id "
      "WHERE s.agent_name = ? AND s.created_at >= ? AND s.purpose = '' GROUP BY s.id)",
      {agent_name, base::UnixMilli(since)}, [&](const store::Row& row) {
        // The outer aggregate gives one row even when no session matches, and COALESCE turns its
        // NULL sums into zeros.
        out.Sessions = row.Int64(0);
        out.Failed = row.Int64(1);
        out.Succeeded = row.Int64(2);
        out.Turns = row.Int64(3);
        // The query sums milliseconds: turns of 100 to 150 and 200 to 260 give 110.
        out.TurnTime = base::kMillisecond * row.Int64(4);
      });
  return out;
}

}  // namespace quav::session::dal
