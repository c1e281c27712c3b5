/*
 * Reads and writes the turn rows of a session, along with the usage totals and message links that
 * belong to them. Whole turns are read through one column list and one row scanner that agree by
 * position, and both writers get their usage columns from the same helper. Everything runs on the
 * caller's transaction, so a sequence number taken from the session's hist_seq counter and the
 * turn stored with it stand or fall together. The number has to be taken before the turn is
 * written, as EndRunningTurns does.
 */
#include "app/module/session/dal/turn.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "app/internal/store/store.h"
#include "app/module/session/dal/conversation_columns.h"
#include "app/module/session/dal/session_query.h"
#include "app/module/session/dal/stored_json.h"
#include "base/error.h"

namespace quav::session::dal {
namespace {

using columns::EmptyNull;
using columns::NullS;
using columns::NullT;
using columns::ZeroNull;

// ScanTurn reads these by index, from id at 0 through injections at 8 and usage_state at 14 to
// model at 25. A column added in the middle shifts the indexes after it; one added at the end
// leaves them alone.
constexpr char kTurnColumns[] =
    "id, session_id, runtime_id, ext_id, state, opened_at, ended_at, error, injections, "
    "memory_refs, seq, native_id, source, end_reason, usage_state, usage_input, "
    "usage_cache_read, usage_cache_write, usage_output, usage_reasoning, started_by, "
    "started_from, started_via, context_tokens, context_window, model";

// usage_state: no report, reported, partly reported, a fork's copy.
constexpr int64_t kUsageUnknown = 0;
constexpr int64_t kUsageReported = 1;
constexpr int64_t kUsagePartial = 2;
// TurnsOpenedSince spells this value as a literal 3 in its SQL, so the two must change together.
constexpr int64_t kUsageCopied = 3;

// The usage columns of a turn: a fork's copy keeps no counts, whatever Usage holds, because its
// tokens were spent (and counted) in the parent.
struct UsageCols {
  int64_t state = kUsageUnknown;
  // In order: input, cache read, cache write, output, reasoning. An empty entry means that no
  // count is known, which is different from a count of 0.
  std::optional<int64_t> counts[5];
};

UsageCols UsageColsOf(const model::Turn& t) {
  UsageCols c;
  if (t.Copied) {
    c.state = kUsageCopied;
  } else if (t.Usage) {
    const model::Usage& u = *t.Usage;
    // A partial report still stores its counts: input 100, cache read 0, cache write 0, output 20
    // and reasoning 0 with Partial set become state 2 and 100, 0, 0, 20, 0.
    c.state = u.Partial ? kUsagePartial : kUsageReported;
    c.counts[0] = u.Input;
    c.counts[1] = u.CacheRead;
    c.counts[2] = u.CacheWrite;
    c.counts[3] = u.Output;
    c.counts[4] = u.Reasoning;
  }
  return c;
}

// The stored injection list (null for none); throws when the text is not such a list.
std::vector<model::TurnInjection> DecodeInjections(const std::string& text) {
  // A stored JSON null reads as an absent optional and so becomes the empty list. Text that does
  // not decode throws, and the two callers treat that differently: ScanTurn goes on without the
  // list, AddTurnInjection gives up.
  return internal::ReadStored<std::optional<std::vector<model::TurnInjection>>>(text).value_or(
      std::vector<model::TurnInjection>{});
}

model::Turn ScanTurn(const store::Row& row);

// The turns a whole statement reads.
std::vector<model::Turn> ReadTurns(store::Tx& tx, const std::string& sql,
                                   std::initializer_list<store::Arg> args) {
  std::vector<model::Turn> out;
  tx.Query(sql, args, [&](const store::Row& row) { out.push_back(ScanTurn(row)); });
  return out;
}

// Fits only rows selected with kTurnColumns, which is why whole-turn statements are built by
// TurnsWhere.
model::Turn ScanTurn(const store::Row& row) {
  model::Turn t;
  t.ID = row.Text(0);
  t.SessionID = row.Text(1);
  t.RuntimeID = row.Text(2);
  t.ExtID = row.Text(3);
  // The stored number is taken as the enum value, so the enumerators' numbers are part of the
  // stored format.
  t.State = static_cast<model::TurnState>(row.Int64(4));
  t.OpenedAt = columns::Tm(row, 5);
  t.EndedAt = columns::OptT(row, 6);
  t.Error = columns::OptS(row, 7);
  // Stored JSON that does not decode leaves its list empty: the turn itself must still read.
  if (!row.IsNull(8)) {
    try {
      t.Injections = DecodeInjections(row.Text(8));
    } catch (const base::Error&) {
    }
  }
  if (!row.IsNull(9)) {
    try {
      t.MemoryRefs = internal::ReadStored<std::vector<std::string>>(row.Text(9));
    } catch (const base::Error&) {
    }
  }
  t.Seq = row.Int64(10);
  if (!row.IsNull(11)) t.NativeID = row.Text(11);
  t.Source = static_cast<model::TurnSource>(row.Int64(12));
  t.EndReason = static_cast<model::EndReason>(row.Int64(13));
  // Copied and Usage are never both set by a read: state 3 sets only Copied, 1 and 2 build Usage,
  // and 0 or an unknown number leaves both as they were.
  switch (row.Int64(14)) {
    case kUsageCopied:
      t.Copied = true;
      break;
    case kUsageReported:
    case kUsagePartial:
      // Filled by position, so the order of Usage's fields matters here: the five counts, then
      // Partial.
      t.Usage = model::Usage{row.Int64(15), row.Int64(16), row.Int64(17),
                             row.Int64(18), row.Int64(19), row.Int64(14) == kUsagePartial};
      break;
    default:
      break;
  }
  t.StartedBy = row.Text(20);
  t.StartedFrom = row.Text(21);
  t.StartedVia = row.Text(22);
  t.ContextTokens = row.Int64(23);
  t.ContextWindow = row.Int64(24);
  t.Model = row.Text(25);
  return t;
}

// The condition is pasted into the statement and may carry ORDER BY and LIMIT as well. Pass fixed
// text only and bind values through the arguments.
std::string TurnsWhere(std::string_view where) {
  return fmt::format("SELECT {} FROM session_turn WHERE {}", kTurnColumns, where);
}

std::vector<model::Turn> QueryTurns(store::Tx& tx, std::string_view where,
                                    std::initializer_list<store::Arg> args) {
  return ReadTurns(tx, TurnsWhere(where), args);
}

// Takes the list by value so that its first turn can be moved out; further rows are dropped.
std::optional<model::Turn> First(std::vector<model::Turn> turns) {
  if (turns.empty()) return std::nullopt;
  return std::move(turns.front());
}

// The rows' contents are ignored: one row is enough for true, and none leaves false.
bool Any(store::Tx& tx, std::string_view sql, std::initializer_list<store::Arg> args) {
  bool found = false;
  tx.Query(sql, args, [&](const store::Row&) { found = true; });
  return found;
}

}  // namespace

// Each reads the run's turns through session_turn_run or, running ones, session_turn_running, in
// the order of the index.
const std::string& internal::LastTurnQuery() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. The id breaks ties: of two turns opened in the same millisecond, the one with the
  // greater id counts as last.
  static const std::string q =
      TurnsWhere("runtime_id = ? ORDER BY opened_at DESC, id DESC LIMIT 1");
  return q;
}

const std::string& internal::RunningTurnQuery() {
  // The state is a literal rather than a bound argument, so it must follow the number stored for a
  // running turn.
  static const std::string q =
      TurnsWhere("runtime_id = ? AND state = 1 ORDER BY opened_at DESC, id DESC LIMIT 1");
  return q;
}

const std::string& internal::RunningTurnsQuery() {
  // Oldest first and without a limit, unlike the two above, because EndRunningTurns numbers the
  // turns in this order.
  static const std::string q = TurnsWhere("runtime_id = ? AND state = 1 ORDER BY opened_at, id");
  return q;
}

// The schema's triggers keep these on the session as each turn is written.
const char internal::kSessionUsage[] =
    "SELECT usage_turns, usage_unknown, usage_partial, usage_input, usage_cache_read, "
    "usage_cache_write, usage_output, usage_reasoning FROM session_session WHERE id = ?";

// Raises the counter first and then reads it back within the same transaction: from a hist_seq of
// 7 it stores 8 and returns 8. For an unknown session the update touches no row and the result is
// 0.
int64_t NextSeq(store::Tx& tx, std::string_view session_id) {
  tx.Exec("UPDATE session_session SET hist_seq = hist_seq + 1 WHERE id = ?", session_id);
  int64_t seq = 0;
  tx.Query("SELECT hist_seq FROM session_session WHERE id = ?", {session_id},
           [&](const store::Row& row) { seq = row.Int64(0); });
  return seq;
}

// Does without the read by trusting `last` to be the session's current hist_seq: 7 stores and
// returns 8. The counter is overwritten, not raised, so a smaller `last` would move it back and
// lead NextSeq to repeat numbers.
int64_t NextSeqAfter(store::Tx& tx, std::string_view session_id, int64_t last) {
  tx.Exec("UPDATE session_session SET hist_seq = ? WHERE id = ?", last + 1, session_id);
  return last + 1;
}

// An ext_id is looked up within one run; the same one in another run does not match.
std::optional<model::Turn> TurnByExt(store::Tx& tx, std::string_view runtime_id,
                                     std::string_view ext_id) {
  return First(QueryTurns(tx, "runtime_id = ? AND ext_id = ?", {runtime_id, ext_id}));
}

// If the run has several running turns, the one opened latest is returned.
std::optional<model::Turn> RunningTurn(store::Tx& tx, std::string_view runtime_id) {
  return First(ReadTurns(tx, internal::RunningTurnQuery(), {runtime_id}));
}

std::optional<model::Turn> LastTurn(store::Tx& tx, std::string_view runtime_id) {
  return First(ReadTurns(tx, internal::LastTurnQuery(), {runtime_id}));
}

// Stores Seq as it stands in the turn, so the caller must have set it. Injections and memory refs
// are not among the columns: the former reach the row through AddTurnInjection, the latter through
// UpdateTurn.
void InsertTurn(store::Tx& tx, const model::Turn& t) {
  const UsageCols u = UsageColsOf(t);
  tx.Exec(
      "INSERT INTO session_turn (id, session_id, runtime_id, ext_id, state, opened_at, ended_at, "
      "error, seq, native_id, source, end_reason, usage_state, usage_input, usage_cache_read, "
      "usage_cache_write, usage_output, usage_reasoning, started_by, started_from, started_via, "
      "context_tokens, context_window, model) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      t.ID, t.SessionID, t.RuntimeID, t.ExtID, t.State, base::UnixMilli(t.OpenedAt),
      NullT(t.EndedAt), NullS(t.Error), t.Seq, EmptyNull(t.NativeID), t.Source, t.EndReason,
      u.state, u.counts[0], u.counts[1], u.counts[2], u.counts[3], u.counts[4],
      EmptyNull(t.StartedBy), EmptyNull(t.StartedFrom), EmptyNull(t.StartedVia),
      ZeroNull(t.ContextTokens), ZeroNull(t.ContextWindow), EmptyNull(t.Model));
}

// Overwrites all the columns it lists from `t`, so start from a turn that was read whole, not from
// one with a few fields filled in. The turn's session, run, ext_id, opening time and source stay
// as inserted, and injections are left to AddTurnInjection.
void UpdateTurn(store::Tx& tx, const model::Turn& t) {
  std::string refs;
  if (!t.MemoryRefs.empty()) {
    refs = model::JSONText(t.MemoryRefs);
    // The JSON of a list has at least its brackets, so an empty text can only mean that encoding
    // failed. Without this check the failure would look the same as having no refs.
    if (refs.empty()) {
      throw base::Error(fmt::format("session turn {}: memory refs are not valid UTF-8", t.ID));
    }
  }
  const UsageCols u = UsageColsOf(t);
  tx.Exec(
      "UPDATE session_turn SET state = ?, ended_at = ?, error = ?, memory_refs = ?, seq = ?, "
      "end_reason = ?, native_id = ?, usage_state = ?, usage_input = ?, usage_cache_read = ?, "
      "usage_cache_write = ?, usage_output = ?, usage_reasoning = ?, started_by = ?, "
      "started_from = ?, started_via = ?, context_tokens = ?, context_window = ?, model = ? "
      "WHERE id = ?",
      t.State, NullT(t.EndedAt), NullS(t.Error), EmptyNull(refs), t.Seq, t.EndReason,
      EmptyNull(t.NativeID), u.state, u.counts[0], u.counts[1], u.counts[2], u.counts[3],
      u.counts[4], EmptyNull(t.StartedBy), EmptyNull(t.StartedFrom), EmptyNull(t.StartedVia),
      ZeroNull(t.ContextTokens), ZeroNull(t.ContextWindow), EmptyNull(t.Model), t.ID);
}

void AddTurnInjection(store::Tx& tx, std::string_view turn_id, std::string_view injection_id,
                      const std::vector<std::string>& refs, std::string_view ranking,
                      std::string_view hook, base::Time at) {
  // Stays empty both for a NULL column and for a missing turn. In the first case a new list is
  // started; in the second the final update matches no row.
  std::optional<std::string> stored;
  tx.Query("SELECT injections FROM session_turn WHERE id = ? AND injections IS NOT NULL", {turn_id},
           [&](const store::Row& row) { stored = row.Text(0); });
  std::vector<model::TurnInjection> list;
  if (stored) {
    try {
      // Unlike in ScanTurn, a list that does not decode is an error here: the column is rewritten
      // whole, so carrying on with an empty list would erase the injections already stored.
      list = DecodeInjections(*stored);
    } catch (const base::Error& e) {
      throw base::Error(fmt::format("session turn {}: stored injections: {}", turn_id, e.text()),
                        std::current_exception());
    }
  }
  list.push_back(model::TurnInjection{std::string(injection_id), refs, std::string(ranking),
                                      std::string(hook), at});
  const std::string text = model::JSONText(list);
  // The list holds at least the entry just added, so an empty text means that encoding failed;
  // throwing keeps the stored list as it was.
  if (text.empty()) {
    throw base::Error(fmt::format("session turn {}: injection is not valid UTF-8", turn_id));
  }
  tx.Exec("UPDATE session_turn SET injections = ? WHERE id = ?", text, turn_id);
}

// The asking turn is left out by id, so a turn that already holds the native id does not count as
// a clash with itself.
bool NativeTaken(store::Tx& tx, std::string_view runtime_id, std::string_view native_id,
                 std::string_view turn_id) {
  return Any(tx, "SELECT 1 FROM session_turn WHERE runtime_id = ? AND native_id = ? AND id <> ?",
             {runtime_id, native_id, turn_id});
}

std::vector<model::Turn> Turns(store::Tx& tx, std::string_view session_id) {
  return QueryTurns(tx, "session_id = ? ORDER BY opened_at, seq, id", {session_id});
}

// `after` is exclusive, so passing the last seq seen fetches the next page. Numbers may have gaps,
// and a turn ended by EndRunningTurns gets a new one, so a reader already past its old number
// meets it again.
std::vector<model::Turn> TurnsAfter(store::Tx& tx, std::string_view session_id, int64_t after,
                                    int limit) {
  return QueryTurns(tx, "session_id = ? AND seq > ? ORDER BY seq LIMIT ?",
                    {session_id, after, limit});
}

// Spans all sessions, newest first, and includes a turn opened exactly at `since`. Forks' copies
// are skipped, so a turn copied into a fork is not listed a second time.
std::vector<model::Turn> TurnsOpenedSince(store::Tx& tx, base::Time since) {
  return QueryTurns(tx,
                    "opened_at >= ? AND usage_state <> 3 "
                    "ORDER BY opened_at DESC, session_id, seq DESC, id",
                    {base::UnixMilli(since)});
}

// The generation belongs to the run, hence the join. The comparison is strict: with runs of
// generations 1 and 2, asking about 1 is true only if run 2 has a turn, and asking about 2 is
// false.
bool TurnAfter(store::Tx& tx, std::string_view session_id, int64_t generation) {
  return Any(tx,
             "SELECT 1 FROM session_turn t JOIN session_runtime r ON r.id = t.runtime_id "
             "WHERE t.session_id = ? AND r.generation > ? LIMIT 1",
             {session_id, generation});
}

std::vector<model::Turn> EndRunningTurns(store::Tx& tx, std::string_view runtime_id,
                                         model::TurnState state, base::Time at,
                                         const std::optional<std::string>& error) {
  // The turns are read in full before the first update, so the loop does not change rows that a
  // statement is still stepping through.
  std::vector<model::Turn> turns = ReadTurns(tx, internal::RunningTurnsQuery(), {runtime_id});
  for (model::Turn& t : turns) {
    // Must come before UpdateTurn, which stores it. With hist_seq at 7, two running turns get 8
    // and 9, the earlier opened one first, and the returned turns carry the values written.
    t.Seq = NextSeq(tx, t.SessionID);
    t.State = state;
    t.EndedAt = at;
    t.Error = error;
    t.EndReason = model::EndReason::kOther;
    UpdateTurn(tx, t);
  }
  return turns;
}

// Reads the totals off the session's row instead of adding up turns. The indexes follow the column
// order of kSessionUsage, and an unknown session leaves the result at its defaults.
model::SessionUsage SessionUsage(store::Tx& tx, std::string_view session_id) {
  model::SessionUsage out;
  tx.Query(internal::kSessionUsage, {session_id}, [&](const store::Row& row) {
    out.Turns = row.Int64(0);
    out.Unknown = row.Int64(1);
    out.Partial = row.Int64(2);
    out.Usage.Input = row.Int64(3);
    out.Usage.CacheRead = row.Int64(4);
    out.Usage.CacheWrite = row.Int64(5);
    out.Usage.Output = row.Int64(6);
    out.Usage.Reasoning = row.Int64(7);
  });
  return out;
}

// The earliest message by a person decides, by seq and then id; messages by other authors are
// passed over, and a turn without a person's message yields nothing.
std::optional<Starter> TurnStarter(store::Tx& tx, std::string_view turn_id) {
  std::optional<Starter> found;
  tx.Query(
      "SELECT author_account_id, from_session, via_run FROM session_message "
      "WHERE turn_id = ? AND author = ? ORDER BY seq, id LIMIT 1",
      {turn_id, model::Author::kPerson}, [&](const store::Row& row) {
        found = Starter{row.Text(0), row.Text(1), row.Text(2)};
      });
  return found;
}

// The message must match by id, session, run and a person as author; otherwise the result keeps
// its defaults. The left join keeps the message's row even when no turn in the same run matches,
// and the turn's state and error are then NULL in that row.
TaskTurn TaskInputTurn(store::Tx& tx, std::string_view session_id, std::string_view runtime_id,
                       std::string_view message_id) {
  TaskTurn out;
  tx.Query(
      "SELECT m.turn_id, t.state, t.error FROM session_message m LEFT JOIN session_turn t "
      "ON t.id = m.turn_id AND t.runtime_id = m.runtime_id "
      "WHERE m.id = ? AND m.session_id = ? AND m.runtime_id = ? AND m.author = ?",
      {message_id, session_id, runtime_id, model::Author::kPerson}, [&](const store::Row& row) {
        out.TurnID = row.Text(0);
        out.State = static_cast<model::TurnState>(row.Int64(1));
        out.Error = row.Text(2);
      });
  return out;
}

}  // namespace quav::session::dal
