/*
 * Reads and writes session rows, and the turns, messages, requests and conversations that belong
 * to them, with SQL run on the caller's transaction. Whole sessions are decoded by
 * internal::ScanSession, and whole writes take their values from SessionArgs, whose order the
 * INSERT and UPDATE column lists must follow. Facts such as the goal, pull request and harness
 * title have setters of their own and are not part of UpdateSession, so saving a session read
 * earlier does not overwrite them. No function here begins or commits, so DropLogs and
 * DeleteSession, which run several statements, are all-or-nothing only through the caller's
 * transaction.
 */
#include "app/module/session/dal/session.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/internal/store/store.h"
#include "app/module/session/dal/session_query.h"

namespace quav::session::dal {

namespace {

// The statement must take one parameter, the id. Any row counts as found and its columns are not
// read, so callers select 1 and stop at the first row.
bool Exists(store::Tx& tx, std::string_view sql, std::string_view id) {
  bool found = false;
  tx.Query(sql, {id}, [&](const store::Row&) { found = true; });
  return found;
}

// The text is borrowed, so `s` has to outlive the statement that uses the result.
store::Arg EmptyAsNull(const std::string& s) {
  return s.empty() ? store::Arg(nullptr) : store::Arg(s);
}

// An absent time becomes NULL because 0 is itself a valid time, the start of 1970.
store::Arg OptionalMilli(const std::optional<base::Time>& t) {
  return t ? store::Arg(base::UnixMilli(*t)) : store::Arg(nullptr);
}

// The statement must yield its columns in the order ScanSession reads them. Sessions come back in
// the order of the rows.
std::vector<model::Session> Sessions(store::Tx& tx, std::string_view sql,
                                     std::span<const store::Arg> args) {
  std::vector<model::Session> out;
  tx.QueryList(sql, args,
               [&](const store::Row& row) { out.push_back(internal::ScanSession(row)); });
  return out;
}

// The session write values, in column order from id to archived_reason. The texts are
// borrowed from the session.
std::vector<store::Arg> SessionArgs(const model::Session& s) {
  // Positions matter to both callers: UpdateSession moves the first value, the id, to the end, and
  // InsertSession puts logs_from at index 15, between effort and workdir. A value added here needs
  // a column in both statements, and one added before workdir also shifts that index. An empty
  // origin is stored as model::kOriginLive.
  return {s.ID,
          s.ProjectID,
          s.Title,
          s.Harness,
          s.State,
          s.Version,
          base::UnixMilli(s.CreatedAt),
          base::UnixMilli(s.UpdatedAt),
          OptionalMilli(s.ArchivedAt),
          s.Generation,
          EmptyAsNull(s.RuntimeID),
          s.Origin.empty() ? store::Arg(model::kOriginLive) : store::Arg(s.Origin),
          EmptyAsNull(s.ImportKey),
          s.Model,
          s.Effort,
          s.Workdir,
          s.AgentName,
          s.SubjectID,
          s.CreatedBy,
          s.Purpose,
          EmptyAsNull(s.ArchivedReason)};
}

// (top folder, linked) of a repository looked up; none gives ('', false).
std::pair<std::string, bool> RepositoryArgs(const std::optional<model::Repository>& repo) {
  if (!repo) return {"", false};
  return {repo->Top, repo->Worktree};
}

// The idle-history walk: candidates oldest activity first, taken while older than `before`.
std::vector<std::string> IdleSessions(store::Tx& tx, base::Time before,
                                      std::optional<std::string_view> only,
                                      const std::map<std::string, Acked>& acked, size_t max) {
  // Filled completely before the walk starts, so the per-session query below never runs inside
  // this query's callback.
  std::vector<std::pair<int64_t, std::string>> candidates;  // (last activity, id)
  const auto add = [&](const store::Row& row) {
    candidates.emplace_back(row.Int64(1), row.Text(0));
  };
  // The one-session form of the query takes the id as its parameter; the general form takes none.
  if (only) {
    tx.Query(internal::IdleCandidatesQuery(true), {*only}, add);
  } else {
    tx.Query(internal::IdleCandidatesQuery(false), {}, add);
  }
  // Compares activity alone, so sessions with equal times come in no fixed order.
  std::sort(candidates.begin(), candidates.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  const int64_t before_ms = base::UnixMilli(before);
  std::vector<std::string> taken;
  for (const auto& [last, id] : candidates) {
    // Stopping is enough because the list is sorted: everything after this one is at least as
    // recent. The bound is exclusive, so activity at exactly `before` is not idle. `max` counts
    // sessions taken, so skipped ones do not use it up.
    if (last >= before_ms || taken.size() >= max) break;
    auto it = acked.find(id);
    // Without an acknowledged message there is nothing that may be dropped, so the session is
    // passed over without a query.
    if (it == acked.end() || it->second.Messages <= 0) continue;
    bool holds = false;
    // An acknowledged position alone does not qualify a session; this query must also return a row
    // for it.
    tx.Query(internal::kHoldsMessagesUpTo, {id, it->second.Messages},
             [&](const store::Row&) { holds = true; });
    if (holds) taken.push_back(id);
  }
  return taken;
}

}  // namespace

// With no matching row the callback never runs and the result stays empty.
std::optional<model::Session> GetSession(store::Tx& tx, std::string_view id) {
  std::optional<model::Session> found;
  tx.Query(fmt::format("SELECT {} FROM session_session WHERE id = ?", internal::kSessionColumns),
           {id}, [&](const store::Row& row) { found = internal::ScanSession(row); });
  return found;
}

// Ids without a row are left out, an id given twice yields one session, and the order of the
// result is not that of `ids`. Each id takes a bound parameter, so SQLite's limit on those bounds
// the list.
std::vector<model::Session> SessionsByID(store::Tx& tx, const std::vector<std::string>& ids) {
  // The text below always contains one placeholder, which an empty list could not fill.
  if (ids.empty()) return {};
  std::string sql =
      fmt::format("SELECT {} FROM session_session WHERE id IN (?", internal::kSessionColumns);
  // The first placeholder is already in the text, so three ids give IN (?, ?, ?).
  for (size_t i = 1; i < ids.size(); ++i) sql += ", ?";
  sql += ")";
  const std::vector<store::Arg> args(ids.begin(), ids.end());
  return Sessions(tx, sql, args);
}

std::vector<model::Session> ActiveSessions(store::Tx& tx) {
  return Sessions(
      tx, fmt::format("SELECT {} FROM session_session WHERE state = 1", internal::kSessionColumns),
      {});
}

std::vector<SessionHead> SessionHeads(store::Tx& tx) {
  std::vector<SessionHead> out;
  // The count only sizes the vector ahead of the walk; the result does not depend on it.
  tx.Query("SELECT count(*) FROM session_session", {},
           [&](const store::Row& row) { out.reserve(static_cast<size_t>(row.Int64(0))); });
  EachSessionHead(tx, [&](const SessionHead& h) { out.push_back(h); });
  return out;
}

// `each` receives the same object for every row, overwritten by the next, so it must copy what it
// wants to keep, as SessionHeads does. Columns are read by position, 0 to 16, so kSessionHeads and
// this code have to change together. Run is filled only in part: fields not assigned here, such as
// the generation, keep their defaults.
void EachSessionHead(store::Tx& tx, const std::function<void(const SessionHead&)>& each) {
  // The texts are assigned into the strings the row before left, so that a row allocates only
  // for a text longer than any before it.
  SessionHead h;
  tx.Query(internal::kSessionHeads, {}, [&](const store::Row& row) {
    h.ID.assign(row.View(0));
    h.Title.assign(row.View(1));
    h.Harness.assign(row.View(2));
    h.State = static_cast<model::State>(row.Int64(3));
    h.AgentName.assign(row.View(4));
    h.SubjectID.assign(row.View(5));
    h.Purpose.assign(row.View(6));
    h.Automation.assign(row.View(7));
    h.Unread = row.Int64(8) != 0;
    // Column 9 is the run's id. Without the reset, a session with no run would show the run of the
    // row before.
    if (row.IsNull(9)) {
      h.Run.reset();
    } else {
      // Reuses the previous row's run to keep its string buffers. Old values therefore remain
      // until overwritten, and each nullable column needs its own reset.
      model::Runtime& r = h.Run ? *h.Run : h.Run.emplace();
      r.ID.assign(row.View(9));
      r.State = static_cast<model::RuntimeState>(row.Int64(10));
      r.Readiness = static_cast<model::Readiness>(row.Int64(11));
      // If one row's run failed with "boom" and the next has a NULL error, skipping the reset
      // would report "boom" for both.
      if (row.IsNull(12)) {
        r.Error.reset();
      } else if (r.Error) {
        r.Error->assign(row.View(12));
      } else {
        r.Error.emplace(row.View(12));
      }
      if (row.IsNull(13)) {
        r.ExitCode.reset();
      } else {
        r.ExitCode = static_cast<int32_t>(row.Int64(13));
      }
      r.Stopped = row.Int64(14) != 0;
      r.StopIntent.assign(row.View(15));
    }
    h.Row = row.Int64(16);
    each(h);
  });
}

std::vector<model::Session> LiveSessions(store::Tx& tx) {
  return Sessions(tx, internal::LiveSessionsQuery(), {});
}

std::vector<model::Session> WorktreeSessions(store::Tx& tx) {
  // Decoded here rather than with json_extract, which fails the whole query on one row whose
  // text is not JSON.
  std::vector<model::Session> out;
  // The SQL leaves out sessions that have no worktree text. The id breaks ties between equal
  // update times, so the order is fixed.
  tx.Query(fmt::format("SELECT {} FROM session_session WHERE worktree IS NOT NULL "
                       "ORDER BY updated_at DESC, id",
                       internal::kSessionColumns),
           {}, [&](const store::Row& row) {
             model::Session s = internal::ScanSession(row);
             // Whether a worktree was removed is known only after decoding, so removed ones are
             // filtered here.
             if (s.Worktree && !s.Worktree->RemovedAt) out.push_back(std::move(s));
           });
  return out;
}

// Returns three parallel lists: index i is the same session in each of them.
PlaceLists Places(store::Tx& tx) {
  PlaceLists out;
  tx.Query("SELECT id, workdir, worktree FROM session_session", {}, [&](const store::Row& row) {
    out.IDs.push_back(row.Text(0));
    out.Workdirs.push_back(row.Text(1));
    auto worktree = internal::WorktreeOf(row.Text(2));
    // A session without a worktree still adds an empty entry; skipping it would pair later folders
    // with the wrong ids.
    out.Dirs.push_back(worktree ? worktree->Dir : std::string());
  });
  return out;
}

std::vector<Unlooked> UnlookedFolders(store::Tx& tx, int64_t limit) {
  std::vector<Unlooked> out;
  tx.Query(internal::kUnlookedFolders, {limit}, [&](const store::Row& row) {
    out.push_back(Unlooked{row.Text(0), internal::WorktreeOf(row.Text(1))});
  });
  return out;
}

void InsertSession(store::Tx& tx, const model::Session& s) {
  // The encoded texts are kept in locals because the arguments borrow them until the statement has
  // run. Encoding comes first, so a failure there writes nothing.
  const std::string worktree =
      s.Worktree ? internal::EncodedOrThrow(model::JSONText(*s.Worktree), "worktree") : "";
  const std::string flow_step =
      s.FlowStep ? internal::EncodedOrThrow(model::JSONText(*s.FlowStep), "flow step") : "";
  const auto [top, linked] = RepositoryArgs(s.Repository);
  // SessionArgs gives 21 values, logs_from makes 22 and the ten appended below make 32, which must
  // match the columns and placeholders of the INSERT.
  std::vector<store::Arg> args = SessionArgs(s);
  args.insert(args.begin() + 15, store::Arg(0));  // logs_from, after effort
  args.insert(args.end(),
              {s.ForkOf, s.ForkConversation, s.ForkTurn, s.FolderChosen,
               s.Worktree ? store::Arg(worktree) : store::Arg(nullptr), s.Automation,
               s.FlowStep ? store::Arg(flow_step) : store::Arg(nullptr),
               s.Repository ? store::Arg(s.Workdir) : store::Arg(nullptr), top, linked});
  tx.ExecList(
      "INSERT INTO session_session (id, project_id, title, harness, state, version, created_at, "
      "updated_at, archived_at, generation, current_runtime_id, origin, import_key, model, "
      "effort, logs_from, workdir, agent_name, subject_id, created_by, purpose, archived_reason, "
      "fork_of, fork_conversation, fork_turn, folder_chosen, worktree, automation, flow_step, "
      "repo_of, repo_top, repo_linked) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
      "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      args);
}

// Writes the 20 columns that follow the id in SessionArgs. The worktree, automation, flow step,
// repository and fork fields of `s` are not written, so a change made to them in `s` does not
// reach the table here. An id without a row changes nothing.
void UpdateSession(store::Tx& tx, const model::Session& s) {
  // The statement binds by position: (id, project_id, ..., archived_reason) has to become
  // (project_id, ..., archived_reason, id), 20 values to set and one to match.
  std::vector<store::Arg> args = SessionArgs(s);
  // The id goes last, for the WHERE clause.
  std::rotate(args.begin(), args.begin() + 1, args.end());
  tx.ExecList(
      "UPDATE session_session SET project_id = ?, title = ?, harness = ?, state = ?, "
      "version = ?, created_at = ?, updated_at = ?, archived_at = ?, generation = ?, "
      "current_runtime_id = ?, origin = ?, import_key = ?, model = ?, effort = ?, workdir = ?, "
      "agent_name = ?, subject_id = ?, created_by = ?, purpose = ?, archived_reason = ? "
      "WHERE id = ?",
      args);
}

// No goal is stored as NULL. The session's version and update time stay as they are.
void SetGoal(store::Tx& tx, std::string_view id, const std::optional<model::Goal>& goal) {
  if (!goal) {
    tx.Exec("UPDATE session_session SET goal = NULL WHERE id = ?", id);
    return;
  }
  // A goal that does not encode would be written as a text that reads back as no goal.
  const std::string text = internal::EncodedOrThrow(model::JSONText(*goal), "goal");
  tx.Exec("UPDATE session_session SET goal = ? WHERE id = ?", text, id);
}

// Cannot clear the column; SetPlace can, when given no worktree.
void SetWorktree(store::Tx& tx, std::string_view id, const model::Worktree& worktree) {
  const std::string text = internal::EncodedOrThrow(model::JSONText(worktree), "worktree");
  tx.Exec("UPDATE session_session SET worktree = ? WHERE id = ?", text, id);
}

void SetPullRequest(store::Tx& tx, std::string_view id,
                    const std::optional<model::PullRequest>& pr) {
  if (!pr) {
    tx.Exec("UPDATE session_session SET pull_request = NULL WHERE id = ?", id);
    return;
  }
  const std::string text = internal::EncodedOrThrow(model::JSONText(*pr), "pull request");
  tx.Exec("UPDATE session_session SET pull_request = ? WHERE id = ?", text, id);
}

// Sets the five columns in one statement, so the worktree and the repository facts change
// together. `repo_of` is written even without a repository, which leaves that folder beside an
// empty top and linked = false.
void SetPlace(store::Tx& tx, std::string_view id, const std::optional<model::Worktree>& worktree,
              bool folder_chosen, std::string_view repo_of,
              const std::optional<model::Repository>& repo) {
  const std::string text =
      worktree ? internal::EncodedOrThrow(model::JSONText(*worktree), "worktree") : "";
  const auto [top, linked] = RepositoryArgs(repo);
  tx.Exec(
      "UPDATE session_session SET worktree = ?, folder_chosen = ?, repo_of = ?, repo_top = ?, "
      "repo_linked = ? WHERE id = ?",
      worktree ? store::Arg(text) : store::Arg(nullptr), folder_chosen, repo_of, top, linked, id);
}

// One call returns at most 1000 ids, longest idle first, so more may remain.
std::vector<std::string> IdleLogs(store::Tx& tx, base::Time before,
                                  const std::map<std::string, Acked>& acked) {
  return IdleSessions(tx, before, std::nullopt, acked, 1000);
}

// Runs the same walk as IdleLogs with a single candidate, so both apply the same rules.
bool IdleLog(store::Tx& tx, base::Time before, std::string_view id, const Acked& acked) {
  const std::map<std::string, Acked> one{{std::string(id), acked}};
  return !IdleSessions(tx, before, id, one, 1).empty();
}

// Keeps two records: the column holds the current conversation and is overwritten, while
// session_conversation gathers the ones the session has had. A row that conflicts there stays as
// it was, so setting the same conversation again does no harm.
void SetHarnessConversation(store::Tx& tx, std::string_view id, std::string_view conversation) {
  tx.Exec("UPDATE session_session SET harness_conversation = ? WHERE id = ?", conversation, id);
  tx.Exec(
      "INSERT INTO session_conversation (conversation, session_id) VALUES (?, ?) "
      "ON CONFLICT DO NOTHING",
      conversation, id);
}

// Clears the current conversation only; its row in session_conversation stays.
void ForgetHarnessConversation(store::Tx& tx, std::string_view id) {
  tx.Exec("UPDATE session_session SET harness_conversation = NULL WHERE id = ?", id);
}

// An unknown id gives an empty text, not an error.
std::string HarnessConversation(store::Tx& tx, std::string_view id) {
  std::string conversation;
  tx.Query("SELECT harness_conversation FROM session_session WHERE id = ?", {id},
           [&](const store::Row& row) { conversation = row.Text(0); });
  return conversation;
}

// Blanks the conversation alone; fork_of and fork_turn keep telling where the session came from.
void EndFork(store::Tx& tx, std::string_view id) {
  tx.Exec("UPDATE session_session SET fork_conversation = '' WHERE id = ?", id);
}

void SetHarnessTitle(store::Tx& tx, std::string_view id, std::string_view title) {
  tx.Exec("UPDATE session_session SET harness_title = ? WHERE id = ?", title, id);
}

void SetModeChoice(store::Tx& tx, std::string_view id, std::string_view mode) {
  tx.Exec("UPDATE session_session SET mode_choice = ? WHERE id = ?", mode, id);
}

void SetWorkPath(store::Tx& tx, std::string_view id, std::string_view path) {
  // IS NOT treats NULL as an ordinary value, so the first path replaces a NULL; with <> that
  // comparison would be NULL and the row would be skipped. Setting the path it already has touches
  // no row.
  tx.Exec("UPDATE session_session SET work_path = ? WHERE id = ? AND work_path IS NOT ?", path, id,
          path);
}

// A session for which the query returns no row gives (0, 0).
std::pair<int64_t, int64_t> SeenAndLastTurnEnd(store::Tx& tx, std::string_view id) {
  std::pair<int64_t, int64_t> out{0, 0};
  tx.Query(internal::kSeenAndLastTurnEnd, {id}, [&](const store::Row& row) {
    out = {row.Int64(0), row.Int64(1)};
  });
  return out;
}

bool HasTurn(store::Tx& tx, std::string_view session_id) {
  return Exists(tx, "SELECT 1 FROM session_turn WHERE session_id = ? LIMIT 1", session_id);
}

bool OpsUnderWay(store::Tx& tx, std::string_view session_id) {
  return Exists(tx,
                "SELECT 1 FROM session_op WHERE session_id = ? AND state IN (2, 3) AND "
                "reported < 4 LIMIT 1",
                session_id);
}

bool SaidBefore(store::Tx& tx, std::string_view session_id, std::string_view runtime_id) {
  bool said = false;
  // A message whose runtime_id is NULL would not count, since NULL <> ? is not true in SQL.
  tx.Query(
      "SELECT 1 FROM session_message WHERE session_id = ? AND author IN (1, 2) AND "
      "runtime_id <> ? LIMIT 1",
      {session_id, runtime_id}, [&](const store::Row&) { said = true; });
  return said;
}

// Counts runs, not sessions: a session with two runs in these states adds two.
int64_t CountLivePersonal(store::Tx& tx) {
  int64_t n = 0;
  tx.Query(
      "SELECT count(*) FROM session_runtime r JOIN session_session s ON s.id = r.session_id "
      "WHERE r.state IN (1, 2) AND s.purpose = ''",
      {}, [&](const store::Row& row) { n = row.Int64(0); });
  return n;
}

// A session missing from `acked` has position 0. With {a: 5} and the rows a/4, a/6 and b/1, the
// result is 2: a/6 and b/1. Grouping only saves lookups; rows in another order would give the same
// count.
int64_t CountMessagesAfter(store::Tx& tx, const std::map<std::string, int64_t>& acked) {
  int64_t n = 0;
  // The rows come grouped by session (the plan reads the (session_id, seq) index), so one
  // lookup serves each run of a session's rows.
  std::string session;
  int64_t position = 0;
  // Forces a lookup on the first row, whatever its id is.
  bool first = true;
  tx.Query(internal::kMessagePositions, {}, [&](const store::Row& row) {
    std::string id = row.Text(0);
    if (first || id != session) {
      auto it = acked.find(id);
      position = it == acked.end() ? 0 : it->second;
      session = std::move(id);
      first = false;
    }
    if (row.Int64(1) > position) ++n;
  });
  return n;
}

std::map<std::string, std::string> ActiveWorkdirs(store::Tx& tx, std::string_view except) {
  std::map<std::string, std::string> out;
  tx.Query("SELECT id, workdir FROM session_session WHERE state = 1 AND id <> ?", {except},
           [&](const store::Row& row) { out.emplace(row.Text(0), row.Text(1)); });
  return out;
}

// The conditions are those of GiveAgent, so a pair listed here has sessions for GiveAgent to fill.
// They have to change together.
std::vector<std::pair<std::string, std::string>> Agentless(store::Tx& tx) {
  std::vector<std::pair<std::string, std::string>> out;
  tx.Query(
      "SELECT DISTINCT workdir, harness FROM session_session WHERE agent_name = '' AND "
      "purpose = '' AND origin <> 'imported' ORDER BY workdir, harness",
      {}, [&](const store::Row& row) { out.emplace_back(row.Text(0), row.Text(1)); });
  return out;
}

// Sessions that got a non-empty agent no longer match, so a repeated call leaves them alone. The
// version is raised in the table, so a Session read before this call holds an older one.
void GiveAgent(store::Tx& tx, std::string_view agent, std::string_view workdir,
               std::string_view harness) {
  tx.Exec(
      "UPDATE session_session SET agent_name = ?, version = version + 1 WHERE agent_name = '' "
      "AND purpose = '' AND origin <> 'imported' AND workdir = ? AND harness = ?",
      agent, workdir, harness);
}

// True only when a repository was given and a row changed; storing that there is none returns
// false even if rows changed.
bool SetRepository(store::Tx& tx, std::string_view workdir,
                   const std::optional<model::Repository>& repo) {
  tx.Exec(internal::kSetRepository, repo ? repo->Top : std::string(), repo && repo->Worktree,
          workdir);
  return repo && tx.Changes() > 0;
}

// The guard makes the result tell whether anything was unseen: with hist_seq 12 and seen_seq 9 the
// first call stores 12 and returns true, the next returns false.
bool MarkSeen(store::Tx& tx, std::string_view id) {
  tx.Exec("UPDATE session_session SET seen_seq = hist_seq WHERE id = ? AND seen_seq <> hist_seq",
          id);
  return tx.Changes() > 0;
}

// The time only moves forward. With 5000 stored, 4000 or 5000 changes nothing and returns false; a
// NULL accepts any time.
bool SetOpened(store::Tx& tx, std::string_view id, base::Time at) {
  const int64_t ms = base::UnixMilli(at);
  tx.Exec(
      "UPDATE session_session SET opened_at = ? WHERE id = ? AND (opened_at IS NULL OR "
      "opened_at < ?)",
      ms, id, ms);
  return tx.Changes() > 0;
}

// Drops messages, requests and turns up to their own acknowledged positions and returns how many
// rows went in total. Changes() is read after each DELETE because it reports the latest statement
// only.
int64_t DropLogs(store::Tx& tx, std::string_view id, const Acked& acked) {
  int64_t last_message = 0;
  // Has to run before the DELETE, which removes the rows it looks at.
  tx.Query("SELECT COALESCE(MAX(seq), 0) FROM session_message WHERE session_id = ? AND seq <= ?",
           {id, acked.Messages}, [&](const store::Row& row) { last_message = row.Int64(0); });
  int64_t deleted = 0;
  tx.Exec("DELETE FROM session_message WHERE session_id = ? AND seq <= ?", id, acked.Messages);
  deleted += tx.Changes();
  // Requests in state 1 stay, however old their position, and through the turn_id check below they
  // also keep their turn.
  tx.Exec("DELETE FROM session_request WHERE session_id = ? AND seq <= ? AND state <> 1", id,
          acked.Requests);
  deleted += tx.Changes();
  // Messages and requests went first, so a turn whose rows were all dropped goes with them.
  tx.Exec(
      "DELETE FROM session_turn WHERE session_id = ? AND seq <= ? AND state <> 1 "
      "AND NOT EXISTS (SELECT 1 FROM session_message m WHERE m.session_id = "
      "session_turn.session_id "
      "AND m.turn_id = session_turn.id) "
      "AND NOT EXISTS (SELECT 1 FROM session_request q WHERE q.session_id = "
      "session_turn.session_id "
      "AND q.turn_id = session_turn.id)",
      id, acked.Turns);
  deleted += tx.Changes();
  // Uses the last message really found, not the acknowledged position: with messages up to 40 and
  // 50 acknowledged, logs_from becomes 41. MAX keeps it from moving back, and when no message was
  // dropped it is left alone.
  if (last_message > 0) {
    tx.Exec("UPDATE session_session SET logs_from = MAX(logs_from, ?) WHERE id = ?",
            last_message + 1, id);
  }
  return deleted;
}

void DeleteSession(store::Tx& tx, std::string_view id) {
  // Turns, messages and requests point at their runs, so they go before the runs.
  static constexpr const char* kOwned[] = {
      "session_approval",     "session_request", "session_turn",         "session_message",
      "session_conversation", "session_op",      "session_held_message", "session_runtime",
  };
  for (const char* table : kOwned) {
    // A table name cannot be a bound parameter, so it is joined in from the fixed list above; the
    // id is bound.
    tx.Exec(std::string("DELETE FROM ") + table + " WHERE session_id = ?", id);
  }
  // Leaves an upload row for the session after its own row is gone, adding one if there was none.
  // An existing row keeps its other columns.
  tx.Exec(
      "INSERT INTO session_upload (kind, id, hash) VALUES ('session', ?, '') "
      "ON CONFLICT (kind, id) DO UPDATE SET hash = ''",
      id);
  // Goes last, after the rows that carry its id in session_id.
  tx.Exec("DELETE FROM session_session WHERE id = ?", id);
}

}  // namespace quav::session::dal
