/*
 * Keeps the local record of session ops in session_op, one row for each server, account and op id,
 * and every statement here is limited to the owner it is given. An op is inserted as delivered,
 * moved to later states, and acknowledged separately, so a row holds both its state and the last
 * state reported. Comparing the two numbers gives the ended ops still to be told.
 */
#include "app/module/session/dal/ops.h"

#include "app/internal/store/store.h"

namespace quav::session::dal {

namespace {

// These numbers are stored in the rows and compared by size in UntoldOps, so changing one would
// change the meaning of existing rows.
constexpr int64_t kDelivered = 2;
constexpr int64_t kSucceeded = 4;
constexpr int64_t kFailed = 5;
constexpr int64_t kExpired = 7;

}  // namespace

void InsertOp(store::Tx& tx, const OpOwner& owner, std::string_view op_id,
              std::string_view session_id, int64_t seq, int64_t kind, int64_t at_ms) {
  // On a repeated op id the whole insert is skipped, so the existing seq, kind and time stay too,
  // and an op received twice does not fall back to delivered.
  tx.Exec(
      "INSERT INTO session_op (server, account_id, op_id, session_id, seq, kind, state, at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)\n"
      "ON CONFLICT (server, account_id, op_id) DO NOTHING",
      owner.Server, owner.AccountID, op_id, session_id, seq, kind, kDelivered, at_ms);
}

std::optional<LocalOp> GetOp(store::Tx& tx, const OpOwner& owner, std::string_view op_id) {
  std::optional<LocalOp> out;
  tx.Query(
      "SELECT state, reported, reason, runtime_id, message_id, kind FROM session_op WHERE "
      "server = ? AND account_id = ? AND op_id = ?",
      {owner.Server, owner.AccountID, op_id}, [&](const store::Row& row) {
        LocalOp op;
        op.State = row.Int64(0);
        op.Reported = row.Int64(1);
        op.Reason = row.Text(2);
        op.RuntimeID = row.Text(3);
        op.MessageID = row.Text(4);
        op.Kind = row.Int64(5);
        out = std::move(op);
      });
  return out;
}

void MoveOp(store::Tx& tx, const OpOwner& owner, std::string_view op_id, int64_t state,
            std::string_view reason, int64_t at_ms) {
  // Leaves reported alone. An op moved from 2 to 4 with 2 acknowledged thus becomes untold until
  // AckOp stores 4. The current state is not checked, so the order of moves is up to the caller.
  tx.Exec(
      "UPDATE session_op SET state = ?, reason = ?, at = ? WHERE server = ? AND account_id = ? "
      "AND op_id = ?",
      state, reason, at_ms, owner.Server, owner.AccountID, op_id);
}

void AckOp(store::Tx& tx, const OpOwner& owner, std::string_view op_id, int64_t reported,
           int64_t at_ms) {
  // Writes the time as well, so `at` is that of the last move or acknowledgement, whichever came
  // later.
  tx.Exec(
      "UPDATE session_op SET reported = ?, at = ? WHERE server = ? AND account_id = ? AND "
      "op_id = ?",
      reported, at_ms, owner.Server, owner.AccountID, op_id);
}

std::vector<UntoldOp> UntoldOps(store::Tx& tx, const OpOwner& owner) {
  std::vector<UntoldOp> out;
  // With state 5 an op is listed while reported is 2 and drops out once it is 5. No order is asked
  // for, so callers cannot rely on one.
  tx.Query(
      "SELECT op_id, state, reason FROM session_op WHERE server = ? AND account_id = ? AND "
      "state IN (?, ?, ?) AND reported < state",
      {owner.Server, owner.AccountID, kSucceeded, kFailed, kExpired}, [&](const store::Row& row) {
        out.push_back(UntoldOp{row.Text(0), row.Int64(1), row.Text(2)});
      });
  return out;
}

std::map<int64_t, int64_t> EarlierOps(store::Tx& tx, const OpOwner& owner,
                                      std::string_view session_id, int64_t seq) {
  std::map<int64_t, int64_t> out;
  // The bound is exclusive, so the op at seq itself is not in the result; the map hands the
  // earlier ones out in ascending order.
  tx.Query(
      "SELECT seq, state FROM session_op WHERE server = ? AND account_id = ? AND session_id = ? "
      "AND seq < ?",
      {owner.Server, owner.AccountID, session_id, seq},
      [&](const store::Row& row) { out[row.Int64(0)] = row.Int64(1); });
  return out;
}

void SetOpInput(store::Tx& tx, const OpOwner& owner, std::string_view op_id,
                std::string_view runtime_id, std::string_view message_id) {
  // Changes neither state nor time, so remembering the message does not count as a move of the op.
  tx.Exec(
      "UPDATE session_op SET runtime_id = ?, message_id = ? WHERE server = ? AND account_id = ? "
      "AND op_id = ?",
      runtime_id, message_id, owner.Server, owner.AccountID, op_id);
}

}  // namespace quav::session::dal
