/*
 * Stores approvals and moves them through open, closed and told, with each step a single statement
 * on the caller's transaction. A NULL outcome is what marks a row as open, so the due, expiry and
 * closing queries test for it, while the untold queries need an outcome and a told of 0. Reads of
 * whole approvals go through one query helper and one row reader, which share a column list with
 * the insert.
 */
#include "app/module/session/dal/approval.h"

#include <fmt/format.h>

#include <initializer_list>

#include "app/internal/store/store.h"
#include "app/module/session/dal/request_rows.h"

namespace quav::session::dal {
namespace {

// The placeholders in InsertApproval and the indexes in ScanApproval follow this order, so a
// column added or moved here must change in both.
constexpr char kApprovalColumns[] =
    "request_id, session_id, tool, method, path, body, version, expires_at, outcome, told";

model::Approval ScanApproval(const store::Row& row) {
  model::Approval a;
  a.RequestID = row.Text(0);
  a.SessionID = row.Text(1);
  a.Tool = row.Text(2);
  a.Method = row.Text(3);
  a.Path = row.Text(4);
  a.Body = row.Text(5);
  a.Version = row.Text(6);
  a.ExpiresAt = base::FromUnixMilli(row.Int64(7));
  // The outcome is NULL while the approval is open; the field then keeps its default.
  if (!row.IsNull(8)) a.Outcome = row.Text(8);
  a.Told = row.Int64(9) == 1;
  return a;
}

// The condition is pasted into the SQL as it stands and may carry ORDER BY and LIMIT; values go in
// args, one for each placeholder.
std::vector<model::Approval> QueryApprovals(store::Tx& tx, std::string_view condition,
                                            std::initializer_list<store::Arg> args) {
  std::vector<model::Approval> out;
  tx.Query(fmt::format("SELECT {} FROM session_approval WHERE {}", kApprovalColumns, condition),
           args, [&](const store::Row& row) { out.push_back(ScanApproval(row)); });
  return out;
}

}  // namespace

void InsertApproval(store::Tx& tx, const model::Approval& a) {
  // Outcome and told are written as literals, so whatever the caller set in those two fields is
  // ignored.
  tx.Exec(fmt::format("INSERT INTO session_approval ({}) VALUES "
                      "(?, ?, ?, ?, ?, ?, ?, ?, NULL, 0)",
                      kApprovalColumns),
          a.RequestID, a.SessionID, a.Tool, a.Method, a.Path, a.Body, a.Version,
          base::UnixMilli(a.ExpiresAt));
}

std::optional<model::Approval> ApprovalOf(store::Tx& tx, std::string_view request_id) {
  std::vector<model::Approval> found = QueryApprovals(tx, "request_id = ?", {request_id});
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

std::vector<model::Approval> ApprovalsDue(store::Tx& tx, base::Time now, int64_t limit) {
  return QueryApprovals(tx, "outcome IS NULL AND expires_at <= ? ORDER BY expires_at LIMIT ?",
                        {base::UnixMilli(now), limit});
}

std::optional<base::Time> NextApprovalExpiry(store::Tx& tx) {
  std::optional<base::Time> next;
  tx.Query(
      "SELECT expires_at FROM session_approval WHERE outcome IS NULL ORDER BY expires_at LIMIT 1",
      {}, [&](const store::Row& row) { next = base::FromUnixMilli(row.Int64(0)); });
  return next;
}

void CloseApproval(store::Tx& tx, std::string_view request_id, std::string_view outcome) {
  // The NULL test makes the first outcome win; a later call, or an unknown request, matches no row
  // and passes silently.
  tx.Exec("UPDATE session_approval SET outcome = ? WHERE request_id = ? AND outcome IS NULL",
          outcome, request_id);
}

void MarkApprovalTold(store::Tx& tx, std::string_view request_id) {
  tx.Exec("UPDATE session_approval SET told = 1 WHERE request_id = ?", request_id);
}

std::vector<std::string> SessionsWithUntoldApprovals(store::Tx& tx) {
  std::vector<std::string> out;
  tx.Query(
      "SELECT DISTINCT session_id FROM session_approval WHERE outcome IS NOT NULL AND told = 0", {},
      [&](const store::Row& row) { out.push_back(row.Text(0)); });
  return out;
}

std::vector<model::Approval> UntoldApprovals(store::Tx& tx, std::string_view session_id) {
  return QueryApprovals(tx, "session_id = ? AND outcome IS NOT NULL AND told = 0 ORDER BY rowid",
                        {session_id});
}

std::map<std::string, std::vector<model::Request>> OpenApprovalsBySession(store::Tx& tx) {
  std::map<std::string, std::vector<model::Request>> out;
  // Both sides must be open, since a request can be answered while its approval row still has no
  // outcome.
  for (model::Request& q : internal::QueryQ(tx,
                                            "id IN (SELECT request_id FROM session_approval "
                                            "WHERE outcome IS NULL) AND state = 1 "
                                            "ORDER BY created_at, id",
                                            {})) {
    // Rows arrive in one order over all sessions, so appending keeps each session's list sorted.
    // The key is looked up before push_back moves the request.
    out[q.SessionID].push_back(std::move(q));
  }
  return out;
}

}  // namespace quav::session::dal
