// The receipted writes of the modules' services, over the store's receipts: a write a caller may
// retry carries a command id and runs at most once per (receipt service, command id), its result
// kept in the same transaction and given back to a repeat of the same request; the same id with
// another request is refused. Every module's writes go through here, in its words: the answer a
// command id already has (Replay), a write run once with its answer kept and read back (Written),
// a kept answer read as its result record (Read), and, for the writes that keep an answer of
// their own making, the store's receipts as they are (Lookup, Write, Reserve, CompleteReserved).
// The store's failures come out as the API's refusals (StoreErr), and a kept answer that does
// not read as "<module>: stored result unreadable: <why>" (Unreadable).
//
//   hostcontract::Receipts receipts(st, "memory");
//   bool replayed = false;
//   api::ForgetDeviceMemoryResult r = receipts.Written<api::ForgetDeviceMemoryResult>(
//       command_id, hostcontract::Payload("forget", api::ToJSON(req)), forget, &replayed);
//
// A request is told apart by its payload's bytes, which the store keeps as a digest: a module
// whose record alone does not tell its operation names it in the payload (Payload), or in the
// answer it keeps (Naming).
//
// Nothing here keeps state of its own; the store serialises the writes, so two copies of one
// write that arrive together run it once, the second finding the first's answer in its write
// transaction. A module whose write does work before it stores claims the command id in memory
// first (the session's claims, the secretary's attempts).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "app/internal/contract/stored.h"
#include "app/internal/store/store.h"
#include "server/api/model/codec.h"

namespace quav::hostcontract {

// {"Operation":"<operation>","Request":<request JSON>}, written compactly; request_json goes in
// as it is.
std::string Payload(std::string_view operation, std::string_view request_json);

class Receipts {
 public:
  // The receipts kept under `service` in the store, which outlives this. A kept answer that does
  // not read fails "<module>: stored result unreadable: <why>"; module: the service's name when
  // empty.
  Receipts(store::Store* st, std::string_view service, std::string_view module = {})
      : st_(st), service_(service), module_(module.empty() ? service : module) {}

  // The same store, module and naming under another receipt service.
  Receipts Under(std::string_view service) const {
    Receipts r = *this;
    r.service_ = service;
    return r;
  }
  // The same receipts with each answer Written keeps naming its operation under `key` (its last
  // member), so that two operations whose requests encode alike cannot share a command id: a
  // kept answer that names another operation, or none, is refused as the id's reuse.
  Receipts Naming(std::string_view key, std::string_view operation) const {
    Receipts r = *this;
    r.key_ = key;
    r.operation_ = operation;
    return r;
  }

  // The live receipt of the command id for this payload, without writing; none when there is
  // none. Another payload's receipt, or a reservation, is refused.
  std::optional<store::Result> Lookup(std::string_view command_id, std::string_view payload) const;
  // Runs fn once per command id in the store's write transaction and keeps the bytes it gives
  // as the receipt, or gives the kept ones (Replayed). A failure of fn stores nothing and comes
  // out as it is, a typed error first in its chain as that error.
  store::Result Write(std::string_view command_id, std::string_view payload,
                      const store::WriteFunc& fn) const;
  // The store's reservation of an uncertain remote operation and its completion (Store::Reserve,
  // Store::CompleteReserved), their failures as Write's.
  store::Result Reserve(std::string_view command_id, std::string_view payload,
                        const store::WriteFunc& fn) const;
  store::Result CompleteReserved(std::string_view command_id, std::string_view payload,
                                 std::string_view intent, const store::WriteFunc& fn) const;

  // A kept answer as the result record R, its receipt marked REPLAYED for a replay.
  template <class R>
  R Read(const store::Result& kept) const {
    if (!key_.empty()) checkNamed(kept.Body);
    return Stored<R>(module_, kept.Body, kept.Replayed);
  }
  // Write for a result record: fn's result kept as its JSON, and the kept answer read back;
  // *replayed, when given, says whether it was a replay.
  template <class R>
  R Written(std::string_view command_id, std::string_view payload,
            const std::function<std::type_identity_t<R>(store::Tx&)>& fn,
            bool* replayed = nullptr) const {
    const store::Result kept =
        Write(command_id, payload, [&](store::Tx& tx) { return answer(api::ToJSON(fn(tx))); });
    if (replayed != nullptr) *replayed = kept.Replayed;
    return Read<R>(kept);
  }
  // The result a command id already has, read as Written reads a replay; none for a new one.
  template <class R>
  std::optional<R> Replay(std::string_view command_id, std::string_view payload) const {
    std::optional<store::Result> kept = Lookup(command_id, payload);
    if (!kept) return std::nullopt;
    kept->Replayed = true;
    return Read<R>(*kept);
  }

  std::string_view service() const { return service_; }

 private:
  // The JSON object of a result as it is kept: with the operation's name added when naming.
  std::string answer(std::string result_json) const;
  // Refuses a kept answer that does not name this operation.
  void checkNamed(std::string_view kept) const;

  store::Store* st_;
  // The names outlive this: literals or the caller's.
  std::string_view service_;
  std::string_view module_;
  std::string_view key_;  // empty: answers name no operation
  std::string_view operation_;
};

}  // namespace quav::hostcontract
