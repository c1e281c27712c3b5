// The receipts of the session service's writes, shared by the service and its parts: the result a
// command id already has, and a write run once per command id with its result kept, over the
// modules' receipted writes (hostcontract::Receipts, through receipt::Commands).
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/internal/contract/contract.h"
#include "app/internal/contract/stored.h"
#include "app/internal/store/store.h"
#include "app/module/session/service/receipt/receipt.h"
#include "base/error.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"

namespace quav::session::service {

inline constexpr char kSessionReceipts[] = "session";

// The stored result of the command id for the request under `service`, decoded into `into`.
template <class R>
bool PeekReceipt(receipt::Commands& commands, const std::string& command_id,
                 const std::string& payload, R& into, std::string_view service) {
  std::optional<store::Result> stored = commands.Lookup(service, command_id, payload);
  if (!stored) return false;
  into = hostcontract::Stored<R>("session", stored->Body);
  return true;
}

// The result a command id already has under `service`, marked REPLAYED; none for a new command.
// The store's failures come out as the API's refusals.
template <class R>
std::optional<R> ReplayOf(receipt::Commands& commands, const std::string& command_id,
                          const std::string& payload, std::string_view service) {
  R r;
  if (!PeekReceipt(commands, command_id, payload, r, service)) return std::nullopt;
  if (r.Receipt) r.Receipt->Outcome = api::WriteOutcome::REPLAYED;
  return r;
}

// Runs `fn` in one write transaction and stores its result as the command's receipt under
// `service`, or gives the stored one marked REPLAYED; says whether it was replayed. The caller
// holds the command's claim where it needs one. The store's failures come out as the API's
// refusals.
template <class R, class F>
bool ReceiptedIn(receipt::Commands& commands, std::string_view service,
                 const std::string& command_id, const std::string& payload, R& r, F&& fn) {
  const bool replayed = commands.WriteIn(service, command_id, payload, r, std::forward<F>(fn));
  if (replayed && r.Receipt) r.Receipt->Outcome = api::WriteOutcome::REPLAYED;
  return replayed;
}

// The receipted writes as members of what makes them (the service and each of its parts that
// writes once per command id), over the service's one set of receipts, which outlives them.
class ReceiptedWrites {
 protected:
  explicit ReceiptedWrites(receipt::Commands* receipts) : receipts_(receipts) {}

  // The stored result of the command id for the request under `service`, decoded into `into`.
  template <class R>
  bool peek(const std::string& command_id, const std::string& payload, R& into,
            std::string_view service = kSessionReceipts) {
    return PeekReceipt(*receipts_, command_id, payload, into, service);
  }
  // The result a command id already has under `service`, marked REPLAYED.
  template <class R>
  std::optional<R> replayOf(const std::string& command_id, const std::string& payload,
                            std::string_view service = kSessionReceipts) {
    return ReplayOf<R>(*receipts_, command_id, payload, service);
  }
  // Runs `fn` once per command id under `service` with its result kept.
  template <class R, class F>
  bool receiptedIn(std::string_view service, const std::string& command_id,
                   const std::string& payload, R& r, F&& fn) {
    return ReceiptedIn(*receipts_, service, command_id, payload, r, std::forward<F>(fn));
  }
  // receiptedIn under "session", with the command id claimed in memory for the write, so
  // simultaneous copies of one command run once.
  template <class R, class F>
  bool receipted(const std::string& command_id, const std::string& payload, R& r, F&& fn) {
    receipt::Commands::Claim claim = receipts_->Take(command_id, payload);
    return receiptedIn(kSessionReceipts, command_id, payload, r, std::forward<F>(fn));
  }

 private:
  receipt::Commands* const receipts_;
};

}  // namespace quav::session::service
