// The receipted writes of the modules' services, over the store's receipts: a write a caller may
// retry carries a command id and runs at most once per (receipt service, command id), its result
// kept in the same transaction and given back to a repeat of the same request; the same id with
// another request is refused. Every module's writes go through here, so that the store's
// failures come out as the API's refusals (StoreErr) and a kept answer is read back as its
// result record in one way (Stored).
//
//   hostcontract::Receipts receipts(st, "memory");
//   bool replayed = false;
//   api::ForgetDeviceMemoryResult r = receipts.Written<api::ForgetDeviceMemoryResult>(
//       command_id, hostcontract::Payload("forget", api::ToJSON(req)), forget, &replayed);
//
// A request is told apart by its payload's bytes, which the store keeps as a digest: a module
// whose record alone does not tell its operation names it in the payload (Payload).
//
// Nothing here keeps state of its own; the store serialises the writes.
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

  // The same store and module under another receipt service.
  Receipts Under(std::string_view service) const { return Receipts(st_, service, module_); }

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
    return Stored<R>(module_, kept.Body, kept.Replayed);
  }
  // Write for a result record: fn's result kept as its JSON, and the kept answer read back;
  // *replayed, when given, says whether it was a replay.
  template <class R>
  R Written(std::string_view command_id, std::string_view payload,
            const std::function<std::type_identity_t<R>(store::Tx&)>& fn,
            bool* replayed = nullptr) const {
    store::Result kept =
        Write(command_id, payload, [&](store::Tx& tx) { return api::ToJSON(fn(tx)); });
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
  store::Store* st_;
  std::string_view service_;  // both names outlive this: literals or the caller's
  std::string_view module_;
};

}  // namespace quav::hostcontract
