/*
 * Builds the SQL texts that the session reads run and turns their rows back into session records;
 * nothing here runs a statement itself. kSessionColumns fixes the reading order, ListQuery and
 * LiveSessionsQuery select by it, and ScanSession reads by position, so a column added or moved
 * must change in both the list and the scan. JSON columns are lenient on reading, where Stored
 * turns unreadable text into none, and strict on writing, where EncodedOrThrow refuses the value.
 * Callers bind the placeholders in the order in which the text holds them.
 */
#include "app/module/session/dal/session_query.h"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "app/internal/store/store.h"
#include "app/module/session/dal/listing.h"
#include "app/module/session/dal/stored_json.h"
#include "base/error.h"
#include "base/time.h"

namespace quav::session::dal::internal {
namespace {

// None when the text is empty or does not read as a T.
template <class T>
std::optional<T> Stored(const std::string& text) {
  // Catching the decode error here lets one unreadable column read as absent while the rest of the
  // session still loads.
  try {
    return ReadStored<T>(text, "the value");
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

}  // namespace

// Positions count from 0, so id is 0 and repo_linked is 37. A new column goes at the end, or every
// later index in ScanSession shifts.
const char kSessionColumns[] =
    "id, project_id, title, harness, state, version, created_at, updated_at, archived_at, "
    "generation, current_runtime_id, origin, import_key, model, effort, logs_from, workdir, "
    "agent_name, subject_id, created_by, purpose, archived_reason, goal, harness_title, fork_of, "
    "fork_conversation, fork_turn, folder_chosen, worktree, work_path, automation, mode_choice, "
    "flow_step, pull_request, opened_at, repo_of, repo_top, repo_linked";

// Splits at every comma, so the list must hold plain names: "a, b" with "s." gives "s.a, s.b", but
// a function call with two arguments would be cut in the middle.
std::string Prefixed(std::string_view prefix, std::string_view names) {
  std::string out;
  while (!names.empty()) {
    const size_t comma = names.find(',');
    // For the last name comma is npos, which substr takes as the rest of the text.
    std::string_view name = names.substr(0, comma);
    while (name.starts_with(' ')) name.remove_prefix(1);
    if (!out.empty()) out += ", ";
    out += prefix;
    out += name;
    // Must come before the cut below: npos + 1 wraps to 0, which would remove nothing and loop
    // forever.
    if (comma == std::string_view::npos) break;
    names.remove_prefix(comma + 1);
  }
  return out;
}

model::Session ScanSession(const store::Row& row) {
  // NULL stays apart from 0 here, since 0 is a real time, the epoch.
  auto opt_time = [&](int col) -> std::optional<base::Time> {
    if (row.IsNull(col)) return std::nullopt;
    return base::FromUnixMilli(row.Int64(col));
  };
  model::Session s;
  s.ID = row.Text(0);
  s.ProjectID = row.Text(1);
  s.Title = row.Text(2);
  s.Harness = row.Text(3);
  s.State = static_cast<model::State>(row.Int64(4));
  s.Version = static_cast<uint64_t>(row.Int64(5));
  s.CreatedAt = base::FromUnixMilli(row.Int64(6));
  s.UpdatedAt = base::FromUnixMilli(row.Int64(7));
  s.ArchivedAt = opt_time(8);
  s.Generation = row.Int64(9);
  s.RuntimeID = row.Text(10);
  s.Origin = row.Text(11);
  s.ImportKey = row.Text(12);
  s.Model = row.Text(13);
  s.Effort = row.Text(14);
  s.LogsFrom = row.Int64(15);
  s.Workdir = row.Text(16);
  s.AgentName = row.Text(17);
  s.SubjectID = row.Text(18);
  s.CreatedBy = row.Text(19);
  s.Purpose = row.Text(20);
  s.ArchivedReason = row.Text(21);
  if (!row.IsNull(22)) s.Goal = model::GoalOf(row.Text(22));
  s.HarnessTitle = row.Text(23);
  s.ForkOf = row.Text(24);
  s.ForkConversation = row.Text(25);
  s.ForkTurn = row.Text(26);
  s.FolderChosen = row.Int64(27) != 0;
  if (!row.IsNull(28)) s.Worktree = WorktreeOf(row.Text(28));
  s.WorkPath = row.Text(29);
  s.Automation = row.Text(30);
  s.ModeChoice = row.Text(31);
  if (!row.IsNull(32)) s.FlowStep = FlowStepOf(row.Text(32));
  if (!row.IsNull(33)) s.PullRequest = PullRequestOf(row.Text(33));
  s.OpenedAt = opt_time(34);
  // The repository holds only for the folder it was looked up for, and only when one was found.
  if (!row.IsNull(35) && row.Text(35) == s.Workdir && !row.Text(36).empty()) {
    s.Repository = model::Repository{row.Text(36), row.Int64(37) != 0};
  }
  return s;
}

std::optional<model::Worktree> WorktreeOf(const std::string& text) {
  return Stored<model::Worktree>(text);
}

std::optional<model::PullRequest> PullRequestOf(const std::string& text) {
  return Stored<model::PullRequest>(text);
}

std::optional<model::FlowStep> FlowStepOf(const std::string& text) {
  return Stored<model::FlowStep>(text);
}

// An empty text is how the encoders tell that they failed, so it is never passed on as a value.
std::string EncodedOrThrow(std::string text, std::string_view what) {
  if (text.empty()) throw base::Error(fmt::format("session: encode {}: text is not UTF-8", what));
  return text;
}

// Each condition and its placeholder appear only when the filter asks for them. Two states, a
// folder and a keyset give 2 + 1 + 3 + 1 = 7 placeholders, the limit last.
std::string ListQuery(size_t states, bool after, const Filter& filter) {
  std::string q = fmt::format("SELECT {} FROM session_session WHERE state IN (", kSessionColumns);
  for (size_t i = 0; i < states; ++i) q += i == 0 ? "?" : ", ?";
  q += ")";
  if (!filter.Workdir.empty()) q += " AND workdir = ?";
  // A subject wins over NewChat, whose condition compares with a constant and so adds no
  // placeholder.
  if (!filter.Subject.empty()) {
    q += " AND subject_id = ?";
  } else if (filter.NewChat) {
    q += " AND subject_id = ''";
  }
  if (!filter.Agent.empty()) q += " AND agent_name = ?";
  // Takes a placeholder even when the purpose asked for is empty, and excludes automated sessions;
  // together with Automated it would match no row.
  if (filter.ByPurpose) q += " AND purpose = ? AND automation = ''";
  if (filter.Automated) q += " AND automation <> ''";
  // Continues the order below, newest first and then by rising id. After (1000, b) come (1000, c)
  // and (999, a), but not (1000, a) again. The time is bound twice.
  if (after) q += " AND (created_at < ? OR (created_at = ? AND id > ?))";
  q += " ORDER BY created_at DESC, id LIMIT ?";
  return q;
}

// Gives one row per session without comparing its activity to a time, which is left to the caller.
// A session updated at 100 with a message at 200 and nothing later yields 200; an unfinished turn
// counts from its opening.
std::string IdleCandidatesQuery(bool one) {
  // A multi-argument MAX is NULL when any argument is, so each part defaults to 0.
  std::string q =
      "SELECT s.id, MAX(s.updated_at, "
      "COALESCE((SELECT MAX(m.updated_at) FROM session_message m WHERE m.session_id = s.id), 0), "
      "COALESCE((SELECT MAX(COALESCE(t.ended_at, t.opened_at)) FROM session_turn t "
      "WHERE t.session_id = s.id), 0), "
      "COALESCE((SELECT MAX(COALESCE(q.resolved_at, q.created_at)) FROM session_request q "
      "WHERE q.session_id = s.id), 0), "
      "COALESCE((SELECT MAX(COALESCE(r.exited_at, r.observed_at)) FROM session_runtime r "
      "WHERE r.session_id = s.id), 0)) "
      "FROM session_session s WHERE s.origin = 'live' AND NOT EXISTS (SELECT 1 FROM "
      "session_runtime r WHERE r.session_id = s.id AND r.state IN (1, 2))";
  // The text already ends inside a WHERE, so the condition can simply be appended.
  if (one) q += " AND s.id = ?";
  return q;
}

const char kHoldsMessagesUpTo[] =
    "SELECT 1 FROM session_message WHERE session_id = ? AND seq <= ? LIMIT 1";

const char kMessagePositions[] = "SELECT session_id, seq FROM session_message";

// Built on the first call and kept. The prefix is needed because both joined tables have an id and
// a state. A live run that is not the session's current one does not count.
const std::string& LiveSessionsQuery() {
  static const std::string q = fmt::format(
      "SELECT {} FROM session_session s JOIN session_runtime r ON r.session_id = s.id "
      "WHERE r.state IN (1, 2) AND s.current_runtime_id = r.id AND s.state = 1 "
      "ORDER BY s.title, s.id",
      Prefixed("s.", kSessionColumns));
  return q;
}

// The highest position of the ended turns of the session `s` and of their messages: each read
// from the newest end of its index, past only the newest rows of a turn still running (a MAX of
// the column there would walk every turn and message the session has).
#define QUAV_LAST_TURN_END                                                                     \
  "MAX(COALESCE((SELECT t.seq FROM session_turn t WHERE t.session_id = s.id AND t.state <> 1 " \
  "ORDER BY t.seq DESC LIMIT 1), 0), "                                                         \
  "COALESCE((SELECT m.seq FROM session_message m JOIN session_turn t ON t.id = m.turn_id "     \
  "WHERE m.session_id = s.id AND t.state <> 1 ORDER BY m.seq DESC LIMIT 1), 0))"

// The pasted expression refers to the alias s, so the FROM must keep that name. Any turn state but
// 1 counts as ended, a failed turn included.
const char kSeenAndLastTurnEnd[] =
    "SELECT s.seen_seq, " QUAV_LAST_TURN_END " FROM session_session s WHERE s.id = ?";
#undef QUAV_LAST_TURN_END

// Unread, as SeenAndLastTurnEnd tells it (its second above its first), but answered by the first
// ended turn, or else message of one, past the seen position: for a session read to its end a look
// at the next entry of each index, which belongs to another session. Active is 1.
const char kSessionHeads[] =
    "SELECT s.id, s.title, s.harness, s.state, s.agent_name, s.subject_id, s.purpose, "
    "s.automation, CASE WHEN s.state <> 1 THEN 0 WHEN EXISTS (SELECT 1 FROM session_turn t "
    "WHERE t.session_id = s.id AND t.seq > s.seen_seq AND t.state <> 1) THEN 1 WHEN EXISTS "
    "(SELECT 1 FROM session_message m JOIN session_turn t ON t.id = m.turn_id WHERE "
    "m.session_id = s.id AND m.seq > s.seen_seq AND t.state <> 1) THEN 1 ELSE 0 END, r.id, "
    "r.state, r.readiness, r.error, r.exit_code, r.stopped, r.stop_intent, s.rowid "
    "FROM session_session s LEFT JOIN session_runtime r ON s.state = 1 AND "
    "r.id = s.current_runtime_id";

// The upper bound is exclusive: in byte order "/w/" and "/w0" enclose exactly the texts that begin
// with "/w/".
const char kFoldersWithin[] =
    "SELECT id, workdir FROM session_session WHERE workdir >= ? AND workdir < ?";

// IS NOT treats NULL as a value, so a folder never looked up is found; with <> those rows would
// drop out. MAX passes over NULL worktrees and is NULL only when no session of the folder has one.
const char kUnlookedFolders[] =
    "SELECT workdir, MAX(worktree) FROM session_session WHERE workdir <> '' AND "
    "repo_of IS NOT workdir GROUP BY workdir LIMIT ?";

// Setting repo_of to the folder takes the row out of the condition, so a second run for the same
// folder changes nothing.
const char kSetRepository[] =
    "UPDATE session_session SET repo_of = workdir, repo_top = ?, repo_linked = ? "
    "WHERE workdir = ? AND workdir <> '' AND repo_of IS NOT workdir";

}  // namespace quav::session::dal::internal
