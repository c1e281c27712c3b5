// Access to the approvals (session_approval): an agent tool's call to an operation that cannot be
// undone, held until the person answers its request row or it expires. An approval is open while
// it has no outcome, and untold once closed until its agent was given the outcome. Every
// operation runs inside the caller's transaction; writes only inside the store's write
// transaction.
#pragma once

#include <cstdint>
#include <map>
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

// Inserts the approval open and untold; a second one for the same request fails on the key.
void InsertApproval(store::Tx& tx, const model::Approval& a);
// The approval of the request; nothing when there is none.
std::optional<model::Approval> ApprovalOf(store::Tx& tx, std::string_view request_id);
// At most `limit` open approvals expiring at or before the time, the earliest first.
std::vector<model::Approval> ApprovalsDue(store::Tx& tx, base::Time now, int64_t limit);
// When the earliest open approval expires; nothing when none is open.
std::optional<base::Time> NextApprovalExpiry(store::Tx& tx);
// Closes an open approval with the outcome; a closed one keeps its first outcome.
void CloseApproval(store::Tx& tx, std::string_view request_id, std::string_view outcome);
// Records that the agent was given the outcome.
void MarkApprovalTold(store::Tx& tx, std::string_view request_id);
// The sessions with a closed approval not told yet, in no set order.
std::vector<std::string> SessionsWithUntoldApprovals(store::Tx& tx);
// The session's closed approvals not told yet, in the order held.
std::vector<model::Approval> UntoldApprovals(store::Tx& tx, std::string_view session_id);

// The requests still open whose approval is open too, by session, each session's in the order
// made (ties by id); a session without such requests has no entry.
std::map<std::string, std::vector<model::Request>> OpenApprovalsBySession(store::Tx& tx);

}  // namespace quav::session::dal
