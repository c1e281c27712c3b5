// Access to the turns of a session's conversation (session_turn) and to the session's history
// sequence, the counter that numbers every change of its turns, messages and requests. Every
// operation runs inside the caller's transaction; writes only inside the store's write
// transaction. Inserts and updates store the Seq of the record they are given: the caller takes
// it from NextSeq just before (only EndRunningTurns takes positions itself).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/module/session/model/model.h"
#include "base/time.h"

namespace quav::store {
class Tx;
}

namespace quav::session::dal {

// Raises the session's history position by one and returns it; 0 for a session that does not
// exist.
int64_t NextSeq(store::Tx& tx, std::string_view session_id);
// As NextSeq, for a caller that knows the session's position is `last` (one it took itself, with
// no row written since): one write and no read.
int64_t NextSeqAfter(store::Tx& tx, std::string_view session_id, int64_t last);

// The run's turn with that ext id.
std::optional<model::Turn> TurnByExt(store::Tx& tx, std::string_view runtime_id,
                                     std::string_view ext_id);
// The run's newest running turn (the greater id between turns opened in the same millisecond).
std::optional<model::Turn> RunningTurn(store::Tx& tx, std::string_view runtime_id);
// The run's newest turn in any state, in the same order.
std::optional<model::Turn> LastTurn(store::Tx& tx, std::string_view runtime_id);

// Inserts the turn; its injections and memory refs are not written (both start empty).
void InsertTurn(store::Tx& tx, const model::Turn& t);
// Rewrites, by id, everything a turn may change after its insert: state, end, error, memory
// refs, position, end reason, native id, usage, who started it, context and model. Session, run,
// ext id, open time, source and injections never change here. Fails before writing when the
// memory refs cannot be encoded.
void UpdateTurn(store::Tx& tx, const model::Turn& t);
// Appends one memory injection to the turn's list; an unknown turn changes nothing. Fails when
// the stored list does not decode.
void AddTurnInjection(store::Tx& tx, std::string_view turn_id, std::string_view injection_id,
                      const std::vector<std::string>& refs, std::string_view ranking,
                      std::string_view hook, base::Time at);
// Whether a turn of the run other than turn_id holds that native id.
bool NativeTaken(store::Tx& tx, std::string_view runtime_id, std::string_view native_id,
                 std::string_view turn_id);

// The session's turns in the order they opened.
std::vector<model::Turn> Turns(store::Tx& tx, std::string_view session_id);
// At most limit of the session's turns changed after the position, in position order.
std::vector<model::Turn> TurnsAfter(store::Tx& tx, std::string_view session_id, int64_t after,
                                    int limit);
// Turns of every session opened at or after the time, fork copies left out; newest first.
std::vector<model::Turn> TurnsOpenedSince(store::Tx& tx, base::Time since);
// Whether the session has a turn of a run with a generation above the given one.
bool TurnAfter(store::Tx& tx, std::string_view session_id, int64_t generation);

// Ends every running turn of the run, oldest first, each with a position of its own session,
// the given state, time and error and the end reason OTHER; the turns as written.
std::vector<model::Turn> EndRunningTurns(store::Tx& tx, std::string_view runtime_id,
                                         model::TurnState state, base::Time at,
                                         const std::optional<std::string>& error);

// The usage totals of the session's ended turns, fork copies left out: running totals the store
// keeps as each turn is written or removed, so the read costs the same at any length.
model::SessionUsage SessionUsage(store::Tx& tx, std::string_view session_id);

// Who started a turn: the account, the session whose agent sent and the flow run of its first
// person message ('' for none of each).
struct Starter {
  std::string StartedBy;
  std::string StartedFrom;
  std::string StartedVia;
};
// Nothing when the turn has no person message.
std::optional<Starter> TurnStarter(store::Tx& tx, std::string_view turn_id);

// The turn a person message of the run went into.
struct TaskTurn {
  std::string TurnID;  // '' when the message joined no turn (or does not exist)
  model::TurnState State = model::TurnState::kUnset;  // unset when the run has no such turn
  std::string Error;
};
TaskTurn TaskInputTurn(store::Tx& tx, std::string_view session_id, std::string_view runtime_id,
                       std::string_view message_id);

}  // namespace quav::session::dal
