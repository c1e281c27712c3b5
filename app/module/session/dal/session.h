// Access to the session rows (session_session) and to the history a session owns. Every
// operation runs inside the caller's transaction; writes only inside the store's write
// transaction. An operation that answers whether it changed something answers whether its last
// statement changed a row.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/module/session/model/model.h"
#include "base/time.h"

namespace quav::store {
class Tx;
}

namespace quav::session::dal {

// How far the account server acknowledged a session's messages, turns and requests.
struct Acked {
  int64_t Messages = 0;
  int64_t Turns = 0;
  int64_t Requests = 0;
};

// A session folder whose repository was not looked up yet, with a worktree of a session in it.
struct Unlooked {
  std::string Workdir;
  std::optional<model::Worktree> Worktree;
};

// Where every session is: three lists of equal length, by position.
struct PlaceLists {
  std::vector<std::string> IDs;
  std::vector<std::string> Workdirs;
  std::vector<std::string> Dirs;  // the worktree's folder, '' when none
};

// The session with that id; nothing when there is none.
std::optional<model::Session> GetSession(store::Tx& tx, std::string_view id);
// The sessions found among the ids, in no defined order; an empty list runs no statement.
std::vector<model::Session> SessionsByID(store::Tx& tx, const std::vector<std::string>& ids);
// Every active session, in no defined order.
std::vector<model::Session> ActiveSessions(store::Tx& tx);
// Every active session whose current run is live, by title, then id.
std::vector<model::Session> LiveSessions(store::Tx& tx);
// What lists show of a session and what its status is read from.
struct SessionHead {
  int64_t Row = 0;  // its rowid
  std::string ID, Title, Harness, AgentName, SubjectID, Purpose, Automation;
  model::State State{};
  // Of an active session: whether it is unread (SeenAndLastTurnEnd's second above its first),
  // and its current run, when it has one, with only what a status reads of it: ID, State,
  // Readiness, Error, ExitCode, Stopped and StopIntent.
  bool Unread = false;
  std::optional<model::Runtime> Run;
};
// Every session, in no defined order, read in one statement that reads no session's history.
std::vector<SessionHead> SessionHeads(store::Tx& tx);
// The same statement's rows handed to `each` one at a time, in one head that the next row
// overwrites: a reader that keeps only some of each head allocates none for the others.
void EachSessionHead(store::Tx& tx, const std::function<void(const SessionHead&)>& each);
// Every session with a worktree not removed, most recently updated first, then by id.
std::vector<model::Session> WorktreeSessions(store::Tx& tx);
PlaceLists Places(store::Tx& tx);
// Up to `limit` folders whose repository was not looked up for their sessions, each with the
// greatest worktree text of its sessions, in no defined order.
std::vector<Unlooked> UnlookedFolders(store::Tx& tx, int64_t limit);

// Inserts a new session. It starts with no goal, harness title, work path, mode choice or pull
// request, never opened, at history position 0, whatever the record holds for those; a
// repository given is recorded as looked up for the session's folder. Throws
// before writing when its worktree or flow step cannot be encoded.
void InsertSession(store::Tx& tx, const model::Session& s);
// Updates the session's own fields (identity, harness, state, version and times, run, origin,
// import key, model, effort, folder, agent, subject, creator, purpose and archive reason);
// nothing else. The caller sets the version and the update time.
void UpdateSession(store::Tx& tx, const model::Session& s);
// The single-column setters below change neither the version nor the update time; those that
// encode JSON throw before writing when the value cannot be encoded.
void SetGoal(store::Tx& tx, std::string_view id, const std::optional<model::Goal>& goal);
void SetWorktree(store::Tx& tx, std::string_view id, const model::Worktree& worktree);
void SetPullRequest(store::Tx& tx, std::string_view id,
                    const std::optional<model::PullRequest>& pr);
// The session's place: worktree, whether its folder was chosen, and the repository looked up for
// the folder `repo_of`.
void SetPlace(store::Tx& tx, std::string_view id, const std::optional<model::Worktree>& worktree,
              bool folder_chosen, std::string_view repo_of,
              const std::optional<model::Repository>& repo);

// Up to 1000 sessions, oldest activity first, idle since before `before` (no live run, nothing
// newer) whose acknowledged messages this device still holds.
std::vector<std::string> IdleLogs(store::Tx& tx, base::Time before,
                                  const std::map<std::string, Acked>& acked);
// Whether that one session qualifies as IdleLogs would take it.
bool IdleLog(store::Tx& tx, base::Time before, std::string_view id, const Acked& acked);

// The session's agent conversation, also remembered in the session's list of conversations.
void SetHarnessConversation(store::Tx& tx, std::string_view id, std::string_view conversation);
// Clears the session's agent conversation; the list of conversations keeps it.
void ForgetHarnessConversation(store::Tx& tx, std::string_view id);
// The session's agent conversation; '' when it has none or the session does not exist.
std::string HarnessConversation(store::Tx& tx, std::string_view id);
void EndFork(store::Tx& tx, std::string_view id);
void SetHarnessTitle(store::Tx& tx, std::string_view id, std::string_view title);
void SetModeChoice(store::Tx& tx, std::string_view id, std::string_view mode);
void SetWorkPath(store::Tx& tx, std::string_view id, std::string_view path);

// The session's seen position and the highest position of its ended turns and their messages;
// the session is unread when the second is above the first. (0, 0) for no session.
std::pair<int64_t, int64_t> SeenAndLastTurnEnd(store::Tx& tx, std::string_view id);
bool HasTurn(store::Tx& tx, std::string_view session_id);
// Whether an op of the session was delivered or is running and has no end reported yet.
bool OpsUnderWay(store::Tx& tx, std::string_view session_id);

// Whether the session has a message of the person or the agent from a run other than this one.
bool SaidBefore(store::Tx& tx, std::string_view session_id, std::string_view runtime_id);
// The number of live runs of the person's own sessions (no purpose).
int64_t CountLivePersonal(store::Tx& tx);
// The number of messages beyond their session's acknowledged position (0 for a session not in
// the map).
int64_t CountMessagesAfter(store::Tx& tx, const std::map<std::string, int64_t>& acked);
// The folder of every active session but the one left out, by id.
std::map<std::string, std::string> ActiveWorkdirs(store::Tx& tx, std::string_view except);
// The distinct (folder, harness) pairs of sessions that could be given an agent, in order.
std::vector<std::pair<std::string, std::string>> Agentless(store::Tx& tx);
// Gives the agent name to those sessions of the folder and harness, raising their versions.
void GiveAgent(store::Tx& tx, std::string_view agent, std::string_view workdir,
               std::string_view harness);

// Records the repository looked up for a folder on the sessions in it not looked up for it yet;
// no repository marks the folder looked up with none. Whether a repository was given and a
// session changed.
bool SetRepository(store::Tx& tx, std::string_view workdir,
                   const std::optional<model::Repository>& repo);

// Marks everything the session holds as seen; whether that changed the session.
bool MarkSeen(store::Tx& tx, std::string_view id);
// Records an open of the session; an open earlier than the one recorded changes nothing.
bool SetOpened(store::Tx& tx, std::string_view id, base::Time at);
// Drops the history the account server acknowledged, keeping open requests, running turns and
// turns still pointed at; the number of rows deleted.
int64_t DropLogs(store::Tx& tx, std::string_view id, const Acked& acked);
// Deletes the session and everything it owns, and marks its upload as removed. It does not check
// that the session exists.
void DeleteSession(store::Tx& tx, std::string_view id);

}  // namespace quav::session::dal
