// The activity figures of a hosted agent's sessions: how many ran, how they ended and how long
// their turns took. Runs inside the caller's transaction.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/duration.h"
#include "base/time.h"

namespace quav::store {
class Tx;
}

namespace quav::session::dal {

// A failed turn is one in state FAILED whose error is not "interrupted" (no error counts as
// failed); an ended turn is one in state ENDED.
struct Activity {
  int64_t Sessions = 0;       // the agent's sessions counted
  int64_t Succeeded = 0;      // with an ended turn and no failed turn
  int64_t Failed = 0;         // with a failed turn
  int64_t Turns = 0;          // turns ended or failed with an end time
  base::Duration TurnTime{};  // the summed length of those turns, none below zero
};

// Over the agent's own sessions (no purpose) made at or after the time.
Activity AgentActivity(store::Tx& tx, std::string_view agent_name, base::Time since);

}  // namespace quav::session::dal
