/*
 * Stores and reads the rows of session_runtime and answers short questions about a run from its
 * turns and requests, all inside the caller's transaction. Inserts and reads share one column
 * list, whose order ties together the insert's arguments and the indexes in ScanRuntime. Updates
 * come in three widths: the full row apart from its id and mode, only the progress columns when
 * nothing else differs, and the few columns set at a start. The questions about the newest turn go
 * through one query and one helper, so they agree on what counts as a failure.
 */
#include "app/module/session/dal/runtime.h"

#include <fmt/format.h>

#include "app/internal/store/store.h"
#include "app/module/session/dal/session_query.h"
#include "base/time.h"

namespace quav::session::dal {
namespace {

// The order is a contract: ScanRuntime reads by index, from 0 for id to 17 for pid_identity, and
// InsertRuntime binds 18 values in the same order. A new column is best added at the end, with its
// placeholder, argument and index.
constexpr char kRuntimeColumns[] =
    "id, session_id, generation, state, pid, started_at, observed_at, exited_at, exit_code, "
    "error, last_seq, obs_seq, readiness, stopped, mode, end_reason, stop_intent, pid_identity";

// An empty text is kept as NULL in the run's nullable text columns.
store::Arg EmptyAsNull(const std::string& s) {
  return s.empty() ? store::Arg(nullptr) : store::Arg(s);
}

// An absent time becomes NULL, which ScanRuntime leaves unset again. Times are kept in whole
// milliseconds, so a finer part does not survive a round trip.
store::Arg OptionalTime(const std::optional<base::Time>& t) {
  return t ? store::Arg(base::UnixMilli(*t)) : store::Arg(nullptr);
}

model::Runtime ScanRuntime(const store::Row& row) {
  model::Runtime r;
  r.ID = row.Text(0);
  r.SessionID = row.Text(1);
  r.Generation = row.Int64(2);
  // The number is taken over unchecked, so a stored state without an enumerator reaches the caller
  // as it is.
  r.State = static_cast<model::RuntimeState>(row.Int64(3));
  if (!row.IsNull(4)) r.PID = row.Int64(4);
  r.StartedAt = base::FromUnixMilli(row.Int64(5));
  r.ObservedAt = base::FromUnixMilli(row.Int64(6));
  if (!row.IsNull(7)) r.ExitedAt = base::FromUnixMilli(row.Int64(7));
  if (!row.IsNull(8)) r.ExitCode = static_cast<int32_t>(row.Int64(8));
  if (!row.IsNull(9)) r.Error = row.Text(9);
  r.LastSeq = row.Int64(10);
  r.ObsSeq = row.Int64(11);
  r.Readiness = static_cast<model::Readiness>(row.Int64(12));
  r.Stopped = row.Int64(13) != 0;
  r.Mode = row.Text(14);
  r.EndReason = static_cast<model::EndReason>(row.Int64(15));
  r.StopIntent = row.Text(16);
  r.PIDIdentity = row.Text(17);
  return r;
}

// The run's newest turn when it failed other than by an interrupt: its error ('' for none).
std::optional<std::string> NewestTurnFailure(store::Tx& tx, std::string_view runtime_id) {
  std::optional<std::string> failure;
  tx.Query(internal::kNewestTurnState, {runtime_id}, [&](const store::Row& row) {
    // Only the newest turn counts: if an older turn failed and the newest is in another state, the
    // result is none, as it is for a run without turns.
    if (row.Int64(0) != 3) return;
    // The NULL check comes first, so a failed turn without an error text still counts as a
    // failure.
    if (!row.IsNull(1) && row.Text(1) == "interrupted") return;
    failure = row.Text(1);
  });
  return failure;
}

}  // namespace

// The id settles ties between turns opened at the same time, so the same turn is picked on each
// call. Readers take the state at index 0 and the error at 1.
const char internal::kNewestTurnState[] =
    "SELECT state, error FROM session_turn WHERE runtime_id = ? "
    "ORDER BY opened_at DESC, id DESC LIMIT 1";

void InsertRuntime(store::Tx& tx, const model::Runtime& r) {
  tx.Exec(fmt::format("INSERT INTO session_runtime ({}) VALUES "
                      "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                      kRuntimeColumns),
          r.ID, r.SessionID, r.Generation, r.State, r.PID, base::UnixMilli(r.StartedAt),
          base::UnixMilli(r.ObservedAt), OptionalTime(r.ExitedAt), r.ExitCode, r.Error, r.LastSeq,
          r.ObsSeq, r.Readiness, r.Stopped, r.Mode, r.EndReason, EmptyAsNull(r.StopIntent),
          EmptyAsNull(r.PIDIdentity));
}

// The mode is not among the columns, so it keeps its value from the insert whatever the record
// holds.
void UpdateRuntime(store::Tx& tx, const model::Runtime& r) {
  tx.Exec(
      "UPDATE session_runtime SET session_id = ?, generation = ?, state = ?, pid = ?, "
      "started_at = ?, observed_at = ?, exited_at = ?, exit_code = ?, error = ?, last_seq = ?, "
      "obs_seq = ?, readiness = ?, stopped = ?, end_reason = ?, stop_intent = ?, "
      "pid_identity = ? WHERE id = ?",
      r.SessionID, r.Generation, r.State, r.PID, base::UnixMilli(r.StartedAt),
      base::UnixMilli(r.ObservedAt), OptionalTime(r.ExitedAt), r.ExitCode, r.Error, r.LastSeq,
      r.ObsSeq, r.Readiness, r.Stopped, r.EndReason, EmptyAsNull(r.StopIntent),
      EmptyAsNull(r.PIDIdentity), r.ID);
}

// Expects was to be what the row holds now, since columns that look unchanged are not written. If
// only LastSeq goes from 40 to 41, three columns are written; if State changes too, UpdateRuntime
// writes all 16. A column added to UpdateRuntime must also be compared here, or a change to it
// alone would be lost.
void UpdateRuntimeFrom(store::Tx& tx, const model::Runtime& was, const model::Runtime& r) {
  const bool only_progress =
      was.ID == r.ID && was.SessionID == r.SessionID && was.Generation == r.Generation &&
      was.State == r.State && was.PID == r.PID && was.StartedAt == r.StartedAt &&
      was.ExitedAt == r.ExitedAt && was.ExitCode == r.ExitCode && was.Error == r.Error &&
      was.Readiness == r.Readiness && was.Stopped == r.Stopped && was.EndReason == r.EndReason &&
      was.StopIntent == r.StopIntent && was.PIDIdentity == r.PIDIdentity;
  if (!only_progress) {
    UpdateRuntime(tx, r);
    return;
  }
  if (was.ObservedAt == r.ObservedAt && was.LastSeq == r.LastSeq && was.ObsSeq == r.ObsSeq) return;
  tx.Exec("UPDATE session_runtime SET observed_at = ?, last_seq = ?, obs_seq = ? WHERE id = ?",
          base::UnixMilli(r.ObservedAt), r.LastSeq, r.ObsSeq, r.ID);
}

// Other differences in the record, such as a new readiness or ObsSeq, are not stored by this
// update.
void UpdateRuntimeStarted(store::Tx& tx, const model::Runtime& r) {
  tx.Exec(
      "UPDATE session_runtime SET state = ?, pid = ?, pid_identity = ?, observed_at = ?, "
      "last_seq = ? WHERE id = ?",
      r.State, r.PID, EmptyAsNull(r.PIDIdentity), base::UnixMilli(r.ObservedAt), r.LastSeq, r.ID);
}

std::optional<model::Runtime> GetRuntime(store::Tx& tx, std::string_view id) {
  std::optional<model::Runtime> found;
  tx.Query(fmt::format("SELECT {} FROM session_runtime WHERE id = ?", kRuntimeColumns), {id},
           [&](const store::Row& row) { found = ScanRuntime(row); });
  return found;
}

std::map<std::string, model::Runtime> RuntimesByID(store::Tx& tx,
                                                   const std::vector<std::string>& ids) {
  std::map<std::string, model::Runtime> found;
  // The statement starts with one placeholder, so an empty list must return before it is built.
  // Three ids give IN (?, ?, ?); repeated ids yield one entry, and unknown ids none.
  if (ids.empty()) return found;
  std::string sql = fmt::format("SELECT {} FROM session_runtime WHERE id IN (?", kRuntimeColumns);
  for (size_t i = 1; i < ids.size(); ++i) sql += ", ?";
  sql += ")";
  const std::vector<store::Arg> args(ids.begin(), ids.end());
  tx.QueryList(sql, args, [&](const store::Row& row) {
    model::Runtime r = ScanRuntime(row);
    // The key is copied before the record is moved, so the stored record keeps its own ID.
    std::string id = r.ID;
    found.emplace(std::move(id), std::move(r));
  });
  return found;
}

// States 1 and 2 count as live. The query sets no order, so callers cannot rely on one.
std::vector<model::Runtime> LiveRuntimes(store::Tx& tx) {
  std::vector<model::Runtime> live;
  tx.Query(fmt::format("SELECT {} FROM session_runtime WHERE state IN (1, 2)", kRuntimeColumns), {},
           [&](const store::Row& row) { live.push_back(ScanRuntime(row)); });
  return live;
}

// Requests of every kind count, approvals included, unlike in OpenRequestsOf.
bool HasOpenRequest(store::Tx& tx, std::string_view runtime_id) {
  bool open = false;
  tx.Query("SELECT 1 FROM session_request WHERE runtime_id = ? AND state = 1 LIMIT 1", {runtime_id},
           [&](const store::Row&) { open = true; });
  return open;
}

bool LastTurnFailed(store::Tx& tx, std::string_view runtime_id) {
  return NewestTurnFailure(tx, runtime_id).has_value();
}

// An empty result means either no failure or a failure without a text; LastTurnFailed tells the
// two apart.
std::string LastTurnError(store::Tx& tx, std::string_view runtime_id) {
  return NewestTurnFailure(tx, runtime_id).value_or("");
}

// Looks at all turns of the run, not just the newest, and needs the exact error text; a turn whose
// error is NULL never matches.
bool TurnFailedWith(store::Tx& tx, std::string_view runtime_id, std::string_view error) {
  bool failed = false;
  tx.Query("SELECT 1 FROM session_turn WHERE runtime_id = ? AND state = 3 AND error = ? LIMIT 1",
           {runtime_id, error}, [&](const store::Row&) { failed = true; });
  return failed;
}

}  // namespace quav::session::dal
