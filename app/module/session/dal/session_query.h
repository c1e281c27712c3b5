// What the session reads share: the session columns in their reading order, the reading of a
// row, the decoders of the JSON columns, and the statement texts whose plans are checked.
// Internal to the package.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "app/module/session/model/model.h"

namespace quav::store {
class Row;
}

namespace quav::session::dal {
struct Filter;
}

namespace quav::session::dal::internal {

// The 38 session columns, in the order ScanSession reads them.
extern const char kSessionColumns[];

// Puts the prefix before each name of a comma-separated list of names.
std::string Prefixed(std::string_view prefix, std::string_view names);

// One session row, read from columns in the order of kSessionColumns.
model::Session ScanSession(const store::Row& row);

// The stored JSON of those columns read back; none when the text is empty or does not decode
// (not an object, or a member of the wrong type).
std::optional<model::Worktree> WorktreeOf(const std::string& text);
std::optional<model::PullRequest> PullRequestOf(const std::string& text);
std::optional<model::FlowStep> FlowStepOf(const std::string& text);

// The JSON text of a value about to be written; throws when it cannot be encoded (a text that
// is not UTF-8), so nothing unreadable reaches the row.
std::string EncodedOrThrow(std::string text, std::string_view what);

// The session list: `states` placeholders, then those of the filter, then the keyset when
// `after`, then the limit.
std::string ListQuery(size_t states, bool after, const Filter& filter);

// Every session of this device with no live run, with its last activity in epoch milliseconds;
// one placeholder (the session id) when `one`.
std::string IdleCandidatesQuery(bool one);
// Whether a session still holds a message at or below a position: session id, position.
extern const char kHoldsMessagesUpTo[];
// Every message's session and position, for counting in memory.
extern const char kMessagePositions[];
// The active sessions whose current run is live.
const std::string& LiveSessionsQuery();
// A session's seen position and the highest position of its ended turns and their messages: the
// session id. Its cost does not grow with the session's history.
extern const char kSeenAndLastTurnEnd[];
// What lists show of every session and what its status is read from (SessionHeads): the
// session's columns, whether an active one is unread, what its current run's status is read from
// (id, state, readiness, error, exit code, stopped, stop intent; all NULL when it has none), and
// last its rowid.
extern const char kSessionHeads[];
// The reads of a run's newest turns, each with the runtime id as its one placeholder: the newest
// turn, the newest running turn, every running turn oldest first, and the newest turn's state and
// error. None of them sorts the run's turns.
const std::string& LastTurnQuery();
const std::string& RunningTurnQuery();
const std::string& RunningTurnsQuery();
extern const char kNewestTurnState[];
// What a session's ended turns used (SessionUsage): the session id. It reads the session's row
// alone, which holds the running totals.
extern const char kSessionUsage[];
// The sessions, id and folder, whose folder lies at or past the first text and before the second,
// through the folders' index.
extern const char kFoldersWithin[];
// Folders whose repository was not looked up: the limit.
extern const char kUnlookedFolders[];
// Records a folder's repository on its sessions not looked up: the top, whether it is a linked
// worktree, the folder. It reads the rows of the index of those left to look up, never every
// session of the folder.
extern const char kSetRepository[];

}  // namespace quav::session::dal::internal
