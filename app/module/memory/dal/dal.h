// The memory tables' reads and writes: the turn register (memory_turn) and the device notes
// (memory_device_memory with its full-text index memory_device_search).
//
// Every operation runs inside the caller's transaction and never opens or ends one, so several
// called in one callback change the tables together or not at all; each is one statement or
// one query, but a recall of notes through the full-text index, which reads in up to three on
// the caller's one snapshot. Failures of the store come out unchanged. Times are Unix
// milliseconds.
//
// The register. A row is one turn of a session, keyed by (runtime id, turn key), written under
// a login key (account id, upload epoch); rows of an earlier login are never reported. A live
// row is made by a prompt and waits (queued_at null) until its session settles; a past row is
// written queued (kept_from = queued_at) by learning or an import. A row is reported once it is
// ready (its turn's end reached the account server) and queued. A span is a run of turns of one
// session queued together: each member carries the head's turn id in `span` and its place in
// `span_seq`; a row queued alone carries none.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quav::store {
class Tx;
}

namespace quav::memory::dal {

// The login key of register rows.
struct Login {
  std::string Account;
  std::string Epoch;
  bool operator==(const Login&) const = default;
};

// A register row as the reporter reads it. Span is empty when the row has none; QueuedAt is
// read by Heads only.
struct Turn {
  std::string TurnID, SessionID, RuntimeID, Turn, State;
  int64_t OpenedAt = 0, EndedAt = 0;
  std::string Span;
  int64_t QueuedAt = 0;
};

// The values of one row to queue. Span is empty for a row queued alone.
struct QueuedTurn {
  std::string RuntimeID, Turn, SessionID, TurnID, State;
  int64_t OpenedAt = 0, EndedAt = 0;
  bool Ready = false;
  std::string Span;
  int64_t SpanSeq = 0;
};

// A row's key as one text: its runtime id, one space and its turn key.
std::string RowKey(std::string_view runtime_id, std::string_view turn);

// ---- the register ----

// A live waiting row; an existing row of the same key is left as it is.
void OpenLive(store::Tx& tx, std::string_view account, std::string_view epoch,
              std::string_view runtime_id, std::string_view turn, std::string_view session_id,
              int64_t opened_at);
// Marks the account's row of that key ready with the turn's details, whatever its epoch.
void Landed(store::Tx& tx, std::string_view account, std::string_view runtime_id,
            std::string_view turn, std::string_view turn_id, std::string_view state,
            int64_t opened_at, int64_t ended_at);
// Queues the row of the record's key when it is a live waiting row of this login; any other row
// is left as it is. The ready mark is not touched.
void QueueLive(store::Tx& tx, std::string_view account, std::string_view epoch, int64_t queued_at,
               const QueuedTurn& q);
// Writes a past row from the record, overwriting an existing row of its key only when that is a
// live waiting row of this login. Whether a row was written.
bool QueuePast(store::Tx& tx, std::string_view account, std::string_view epoch, int64_t queued_at,
               const QueuedTurn& q);
// Sets ready on the past row of that key, of any login.
void MarkPastReady(store::Tx& tx, std::string_view runtime_id, std::string_view turn);
void DropRow(store::Tx& tx, std::string_view account, std::string_view epoch,
             std::string_view runtime_id, std::string_view turn);
// Deletes the login's row of that key when it is ready; the rows deleted.
int64_t DropReported(store::Tx& tx, std::string_view account, std::string_view epoch,
                     std::string_view runtime_id, std::string_view turn);
// Deletes every row of another account or epoch; the rows deleted.
int64_t DropOthers(store::Tx& tx, std::string_view account, std::string_view epoch);
int64_t DropAll(store::Tx& tx);
// Deletes every row of the session, of any login.
void DropSession(store::Tx& tx, std::string_view session_id);
// The 24-hour rule, over rows of every login: deletes the rows queued before the cutoff, then
// the waiting rows that are not ready and were opened before it. The two counts (queued, live).
std::pair<int64_t, int64_t> Sweep(store::Tx& tx, int64_t cutoff);
// The next reportable items of the login, live or past: ready, queued heads of spans (or rows
// alone) none of whose members is still not ready, by queue time, opening, runtime and turn;
// at most limit. Given a head read before (after), only those that come after it in that order:
// a run reads each queued row of the login once, however many heads wait behind a span.
std::vector<Turn> Heads(store::Tx& tx, std::string_view account, std::string_view epoch,
                        int64_t limit, bool past, const Turn* after = nullptr);
// Heads' statement, with the term that continues after a head or without, for the test of its
// plan: account, epoch, whether past, the limit, then the head's queue time, opening, runtime
// and turn.
std::string HeadsStatement(bool after);
// The ready members of the head's span other than the head, in span order.
std::vector<Turn> SpanRest(store::Tx& tx, std::string_view account, std::string_view epoch,
                           std::string_view span);
// The login's ready rows per session.
std::map<std::string, int64_t> ReadyBySession(store::Tx& tx, std::string_view account,
                                              std::string_view epoch);
// The sessions with a waiting row of the login, ascending.
std::vector<std::string> PendingSessions(store::Tx& tx, std::string_view account,
                                         std::string_view epoch);
// The login's live waiting rows of the session: row key to its ready mark.
std::map<std::string, bool> PendingLive(store::Tx& tx, std::string_view account,
                                        std::string_view epoch, std::string_view session_id);
// The row keys of every row of the sessions, of any login.
std::set<std::string> Kept(store::Tx& tx, const std::set<std::string>& session_ids);
// The rows not ready and ready, over the whole register.
std::pair<int64_t, int64_t> Counts(store::Tx& tx);

// ---- device notes ----

inline constexpr int64_t kScopeDevice = 1;
inline constexpr int64_t kScopeDirectory = 2;

struct DeviceMemory {
  std::string ID, Title, Text, Workdir;
  std::vector<std::string> Tags;
  int64_t Scope = 0;
  int64_t CreatedAt = 0, UpdatedAt = 0;
};

// The tags column: the tags one a line; none is the empty text.
std::string DeviceTags(const std::vector<std::string>& tags);
std::vector<std::string> DeviceTagsOf(std::string_view column);

// Inserts the note; its search entry comes with it.
void PutDeviceMemory(store::Tx& tx, const DeviceMemory& m);
// The notes of exactly that place that match the query, most recently changed first (those of
// one millisecond the last kept first), at most limit. An empty query matches every note; one of
// three characters (code points) or more is a case-blind substring search through the full-text
// index, which reads the newest matches of the place (every match only where notes newer by time
// were written before older ones); one of one or two is a substring search of the title, text and
// tags, ASCII letters folded, which reads every note of the place until the limit is reached
// (all of them when fewer match).
std::vector<DeviceMemory> RecallDeviceMemories(store::Tx& tx, int64_t scope,
                                               std::string_view workdir, std::string_view query,
                                               int64_t limit);
// Deletes the note and its search entry; whether a note went.
bool ForgetDeviceMemory(store::Tx& tx, std::string_view id);

// The recall's statements, for the benchmark that runs them bare. Every note of the place:
// scope, workdir, limit. The substring branch: scope, workdir, SubstringPattern, limit. The
// full-text branch's first statement, the newest matches by row id (each row the row id, then the
// note's columns): match text, scope, workdir, limit; and its exact statement, which reads every
// match and runs only where the newest by row id may miss one: the same arguments.
extern const char kRecallEverything[];
extern const char kRecallSubstring[];
extern const char kRecallLatestMatches[];
extern const char kRecallAllMatches[];

// The query as one FTS5 string: between double quotes, each one inside doubled.
std::string MatchText(std::string_view query);
// The query as a LIKE pattern (escaped by a backslash) that finds it anywhere in a text: LIKE
// folds ASCII letters only, as lower() does, without a lowered copy of every text it reads.
std::string SubstringPattern(std::string_view query);

}  // namespace quav::memory::dal
