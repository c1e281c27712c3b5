// Receipts: the recorded first result of a command id per service, replayed to a repeat with the
// same payload; and reservations of remote operations whose outcome may stay in doubt.
#include <fmt/format.h>

#include <limits>

#include "app/internal/store/conn.h"
#include "app/internal/store/store.h"
#include "base/sha256.h"

namespace quav::store {

namespace {

// A reservation's expiry: it never expires.
constexpr int64_t kReserved = std::numeric_limits<int64_t>::max();

// A receipt is live while its expiry lies after now. One expiring at 5000 is found at 4999 but not
// at 5000, the moment from which SweepReceipts may delete it.
constexpr std::string_view kFind =
    "SELECT payload_sha, result, recorded_at, expires_at FROM receipt\nWHERE service = ? AND "
    "command_id = ? AND (expires_at > ? OR expires_at = ?)";
constexpr std::string_view kLookup =
    "SELECT payload_sha, result, recorded_at, expires_at FROM receipt WHERE service = ? AND "
    "command_id = ? AND (expires_at > ? OR expires_at = ?)";
// The update branch serves two cases: a completed reservation gets its final result, and an
// expired receipt not yet swept is replaced as if it were new.
constexpr std::string_view kRecord =
    "INSERT INTO receipt(service, command_id, payload_sha, result, recorded_at, expires_at)\n"
    "VALUES (?, ?, ?, ?, ?, ?)\n"
    "ON CONFLICT(service, command_id) DO UPDATE SET payload_sha = excluded.payload_sha, result = "
    "excluded.result,\n"
    "  recorded_at = excluded.recorded_at, expires_at = excluded.expires_at";

struct Found {
  std::string payload_sha;
  std::string result;
  int64_t recorded_at = 0;
  int64_t expires_at = 0;
};

// The service and command id are unique together, as the upsert relies on, so the callback sees at
// most one row.
std::optional<Found> FindLive(Tx& tx, std::string_view sql, std::string_view service,
                              std::string_view command_id, int64_t now) {
  std::optional<Found> found;
  tx.Query(sql, {service, command_id, now, kReserved}, [&](const Row& r) {
    found = Found{r.Text(0), r.Bytes(1), r.Int64(2), r.Int64(3)};
  });
  return found;
}

[[noreturn]] void Reused(std::string_view service, std::string_view command_id) {
  throw base::Error(ErrCommandReused,
                    fmt::format("{}: {} {}", ErrCommandReused.text, service, command_id));
}

}  // namespace

Result Store::Write(std::string_view service, std::string_view command_id, std::string_view payload,
                    const WriteFunc& fn) {
  return ReceiptWrite(WriteKind::kPlain, service, command_id, payload, {}, fn);
}

// Stores what fn returns as the intent, in a receipt without expiry. If fn returns "r1", a later
// Write or Reserve of the same command and payload throws ErrReserved, and only CompleteReserved
// with the intent "r1" can replace it.
Result Store::Reserve(std::string_view service, std::string_view command_id,
                      std::string_view payload, const WriteFunc& fn) {
  return ReceiptWrite(WriteKind::kReserve, service, command_id, payload, {}, fn);
}

// Once completed, the receipt is an ordinary one, so repeating this call replays the stored result
// without running fn, whatever the intent says.
Result Store::CompleteReserved(std::string_view service, std::string_view command_id,
                               std::string_view payload, std::string_view intent,
                               const WriteFunc& fn) {
  return ReceiptWrite(WriteKind::kComplete, service, command_id, payload, intent, fn);
}

Result Store::ReceiptWrite(WriteKind kind, std::string_view service, std::string_view command_id,
                           std::string_view payload, std::string_view intent, const WriteFunc& fn) {
  if (!ValidServiceName(service) || command_id.empty()) {
    throw base::Error("store: write needs a service name and a command id");
  }
  // Hashing a large payload happens before the writer is taken, so other writes don't wait for it.
  const std::string sha = base::Sha256Hex(payload);
  // Read once, so the look-up, the recorded time and the expiry agree with each other.
  const base::Time now_time = Now();
  const int64_t now = base::UnixMilli(now_time);

  Result result;
  bool ran = false;
  {
    auto hold = Writer();
    try {
      conn_->SetSync(SyncOf(opt_, false));
      InTx(conn_.get(), "BEGIN IMMEDIATE", [&](Tx& tx) {
        if (auto found = FindLive(tx, kFind, service, command_id, now)) {
          // Checked before the reservation, so another payload under a used command id is reported
          // as reuse even while the outcome is in doubt.
          if (found->payload_sha != sha) Reused(service, command_id);
          if (found->expires_at == kReserved) {
            if (kind != WriteKind::kComplete || found->result != intent) {
              throw base::Error(ErrReserved);
            }
          } else {
            result =
                Result{std::move(found->result), true, base::FromUnixMilli(found->recorded_at)};
            // A replay runs neither fn nor the insert, and ran stays false so that DidWrite is not
            // called.
            return;
          }
        } else if (kind == WriteKind::kComplete) {
          throw base::Error(ErrReserved);
        }
        // fn writes in the same transaction as its receipt. If it throws, no receipt is recorded
        // and the command can be tried again.
        std::string body = fn(tx);
        // The retention counts from now_time: at 1,000,000 ms with one hour kept, the receipt
        // expires at 4,600,000.
        const int64_t expires = kind == WriteKind::kReserve
                                    ? kReserved
                                    : base::UnixMilli(now_time + opt_.ReceiptRetention);
        tx.Exec(kRecord, service, command_id, sha, Binary{body}, now, expires);
        // The time is rebuilt from the stored milliseconds, so the first result and its replays
        // carry the same one. body may be moved only now, after the insert has used it.
        result = Result{std::move(body), false, base::FromUnixMilli(now)};
        ran = true;
      });
    } catch (...) {
      Watch(std::current_exception());
    }
  }
  // Called after the block above has released the writer.
  if (ran) DidWrite();
  return result;
}

// Returns nothing for an unknown or expired command. A different payload or an open reservation
// throws, so neither can be mistaken for a command that never ran.
std::optional<Result> Store::Lookup(std::string_view service, std::string_view command_id,
                                    std::string_view payload) {
  const std::string sha = base::Sha256Hex(payload);
  std::optional<Result> result;
  Read([&](Tx& tx) {
    const int64_t now = base::UnixMilli(Now());
    auto found = FindLive(tx, kLookup, service, command_id, now);
    if (!found) return;
    if (found->payload_sha != sha) Reused(service, command_id);
    if (found->expires_at == kReserved) throw base::Error(ErrReserved);
    result = Result{std::move(found->result), true, base::FromUnixMilli(found->recorded_at)};
  });
  return result;
}

int64_t Store::SweepReceipts() {
  auto hold = Writer();
  int64_t deleted = 0;
  try {
    conn_->SetSync(SyncOf(opt_, false));
    // The second condition keeps reservations out of the sweep by rule, not merely because their
    // expiry is so large.
    Stmt st = conn_->Prepare("DELETE FROM receipt WHERE expires_at <= ? AND expires_at != ?");
    const Arg args[] = {base::UnixMilli(Now()), kReserved};
    st.Bind(args, 2);
    while (st.Step()) {
    }
    // Read while the writer is still held, because the number belongs to the connection's latest
    // change and another write would replace it.
    deleted = sqlite3_changes64(conn_->db());
  } catch (...) {
    Watch(std::current_exception());
  }
  return deleted;
}

}  // namespace quav::store
