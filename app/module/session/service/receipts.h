// The receipts of the session service's writes, shared by the service and its workspace: the
// result a command id already has, and a write run once per command id with its result kept.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/internal/contract/contract.h"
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
  try {
    into = api::FromJSON<R>(stored->Body);
  } catch (...) {
    throw base::Error(
        "session: stored result unreadable: " + base::TextOf(std::current_exception()),
        std::current_exception());
  }
  return true;
}

// The result a command id already has under `service`, marked REPLAYED; none for a new command.
// The store's failures come out as the API's refusals.
template <class R>
std::optional<R> ReplayOf(receipt::Commands& commands, const std::string& command_id,
                          const std::string& payload, std::string_view service) {
  R r;
  try {
    if (!PeekReceipt(commands, command_id, payload, r, service)) return std::nullopt;
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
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
  bool replayed = false;
  try {
    replayed = commands.WriteIn(service, command_id, payload, r, std::forward<F>(fn));
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
  if (replayed && r.Receipt) r.Receipt->Outcome = api::WriteOutcome::REPLAYED;
  return replayed;
}

}  // namespace quav::session::service
