// What the link service's files share: the receipt path's typed forms and small helpers.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/internal/contract/contract.h"
#include "app/internal/contract/receipts.h"
#include "app/internal/contract/stored.h"
#include "app/module/link/service/service.h"
#include "base/error.h"
#include "server/api/fail/fail.h"
#include "server/api/model/account.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"

namespace quav::link::service {

// The owner of the store kept while nobody is signed in.
inline constexpr char kLocal[] = "local";

// The server refused the hand-over: sending it again cannot mend it.
inline constexpr base::Sentinel ErrHandoverRefused{"the server refused the personal projects"};

// The module a kept answer that does not read is said to be of, and the service's receipts, under
// "link", that say so.
inline constexpr char kStoredAs[] = "account";
inline hostcontract::Receipts LinkReceipts(store::Store* st) {
  return hostcontract::Receipts(st, kReceipts, kStoredAs);
}

// change(tx) gives the answer to keep, a Res.
template <class Res, class Req, class Change>
Res Service::written(std::string_view command_id, const Req& req, Change&& change) {
  auto [body, replayed] = writeRaw(command_id, api::ToJSON(req), [&](store::Tx& tx) {
    Res kept = change(tx);
    return api::ToJSON(kept);
  });
  return hostcontract::Stored<Res>(kStoredAs, body, replayed);
}

// Sets the outcome of a receipt that was replayed.
inline void Replayed(const std::shared_ptr<api::Receipt>& receipt) {
  if (receipt) receipt->Outcome = api::WriteOutcome::REPLAYED;
}

// The failure of an account-server call as a typed error when it is one it knows; the failure
// unchanged otherwise.
[[noreturn]] inline void ThrowMapped(const std::exception_ptr& err) {
  if (std::optional<fail::Error> typed = hostcontract::ServerFailure(err)) throw *typed;
  std::rethrow_exception(err);
}

// Runs fn, throwing its failure as ThrowMapped does.
template <class Fn>
auto Mapped(Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (...) {
    ThrowMapped(std::current_exception());
  }
}

// The trimmed text of an optional field; empty counts as absent.
std::string Trimmed(const std::optional<std::string>& text);
std::string Trimmed(std::string_view text);
inline std::string Trimmed(const std::string& text) { return Trimmed(std::string_view(text)); }

}  // namespace quav::link::service
