// Access to the session runs (session_runtime) and the few reads of turns and requests that tell
// how a run is doing. Every operation runs inside the caller's transaction; writes only inside
// the store's write transaction.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/module/session/model/model.h"

namespace quav::store {
class Tx;
}

namespace quav::session::dal {

// Inserts every run column.
void InsertRuntime(store::Tx& tx, const model::Runtime& r);
// Updates every column of the run but its id and its mode: a run keeps the mode it started in.
void UpdateRuntime(store::Tx& tx, const model::Runtime& r);
// As UpdateRuntime, given the row as it was read (`was`) in the same transaction: when nothing
// moved but the observation time and the two sequence numbers, only those are written, which
// spares SQLite the checks of the run's session and of its state and readiness. A run's reader
// commits one such write with each batch of streamed pieces.
void UpdateRuntimeFrom(store::Tx& tx, const model::Runtime& was, const model::Runtime& r);
// What a launcher reports as it starts a run's process: only its process id and the id's
// identity, the state, the observation time and the sequence number are written, which spares
// SQLite the check of the run's session.
void UpdateRuntimeStarted(store::Tx& tx, const model::Runtime& r);
// The run with that id; nothing when there is none.
std::optional<model::Runtime> GetRuntime(store::Tx& tx, std::string_view id);
// The runs found among the ids, by id; an empty list runs no statement.
std::map<std::string, model::Runtime> RuntimesByID(store::Tx& tx,
                                                   const std::vector<std::string>& ids);
// Every run starting or ready, in no defined order.
std::vector<model::Runtime> LiveRuntimes(store::Tx& tx);

// Whether the run has an open request.
bool HasOpenRequest(store::Tx& tx, std::string_view runtime_id);
// Whether the run's newest turn failed for a reason other than an interrupt (no error text
// counts as failed); false when the run has no turn.
bool LastTurnFailed(store::Tx& tx, std::string_view runtime_id);
// The error of the run's newest turn when it failed other than by an interrupt, '' otherwise.
std::string LastTurnError(store::Tx& tx, std::string_view runtime_id);
// Whether the run has a failed turn whose error is exactly that text.
bool TurnFailedWith(store::Tx& tx, std::string_view runtime_id, std::string_view error);

}  // namespace quav::session::dal
