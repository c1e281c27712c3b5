// This device's own record of the session ops the account server gave it (session_op): how far
// it took each op and which state the server acknowledged, keyed by the login's server and
// account, so that rows of another server or account are never read or touched. States are the
// numbers of the API's SessionOpState; every operation runs inside the caller's transaction,
// writes only inside the store's write transaction.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quav::store {
class Tx;
}

namespace quav::session::dal {

// Whose ops: the login's server and account.
struct OpOwner {
  std::string Server;
  std::string AccountID;
};

// One op as this device keeps it.
struct LocalOp {
  int64_t Kind = 0;
  int64_t State = 0;
  int64_t Reported = 0;  // the last state the server acknowledged
  std::string Reason;
  std::string RuntimeID;  // INPUT and MESSAGE: the run that took the op's message
  std::string MessageID;  // INPUT and MESSAGE: the message its text became
};

// An ended op the server has not acknowledged yet.
struct UntoldOp {
  std::string ID;
  int64_t State = 0;
  std::string Reason;
};

// Records the op as DELIVERED (2), told nothing yet; a row of it that exists keeps its state.
void InsertOp(store::Tx& tx, const OpOwner& owner, std::string_view op_id,
              std::string_view session_id, int64_t seq, int64_t kind, int64_t at_ms);
// The op's row; none when there is none.
std::optional<LocalOp> GetOp(store::Tx& tx, const OpOwner& owner, std::string_view op_id);
// Moves the op to the state with its reason (empty clears it).
void MoveOp(store::Tx& tx, const OpOwner& owner, std::string_view op_id, int64_t state,
            std::string_view reason, int64_t at_ms);
// Marks the state as the one the server acknowledged.
void AckOp(store::Tx& tx, const OpOwner& owner, std::string_view op_id, int64_t reported,
           int64_t at_ms);
// The ops ended as SUCCEEDED, FAILED or EXPIRED that the server has not acknowledged so.
std::vector<UntoldOp> UntoldOps(store::Tx& tx, const OpOwner& owner);
// The states of the session's ops below the sequence number, by sequence number.
std::map<int64_t, int64_t> EarlierOps(store::Tx& tx, const OpOwner& owner,
                                      std::string_view session_id, int64_t seq);
// Remembers the run and the message an INPUT or MESSAGE op's text became.
void SetOpInput(store::Tx& tx, const OpOwner& owner, std::string_view op_id,
                std::string_view runtime_id, std::string_view message_id);

}  // namespace quav::session::dal
