// Command receipts of the session service: every session write a caller may retry carries a
// command id, and runs at most once per (receipt service name, command id). The first request
// runs and its result is kept as a receipt in the store; a repeat of the same request gets the
// kept result back as a replay; the same command id with another request is refused.
//
// Two copies of one command that arrive together must not both run: Take claims the command id
// in memory, so that the second copy waits for the first to finish and then replays its receipt.
//
// A request is told apart by its payload, {"Operation":"...","Request":<request JSON>} written
// compactly; the store keeps only its digest, so two requests are the same exactly when their
// payload bytes are equal.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "app/internal/contract/receipts.h"
#include "app/internal/store/store.h"
#include "base/context.h"
#include "server/api/model/codec.h"

namespace quav::session::receipt {

// The operation name of a request: "*data." and the API record's name, e.g.
// "*data.ShutdownSessionRequest".
template <class Req>
std::string OperationOf() {
  return std::string("*data.").append(Req::kDescription.name());
}

// A request named by an operation of its own (a record plus facts the record does not carry, or
// one record used by several operations). Its payload is built from Operation and the inner
// request alone.
struct Named {
  std::string Operation;
  std::string RequestJSON;  // the inner request's JSON
};

// {"Operation":"...","Request":<request JSON>} written compactly; request_json goes in as it is.
using hostcontract::Payload;

// The payload of an API record under its own operation name. A record that cannot be encoded
// fails with the encoder's error.
template <class Req>
std::string PayloadOf(const Req& req) {
  return Payload(OperationOf<Req>(), api::ToJSON(req));
}
std::string PayloadOf(const Named& named);

// The in-memory claims of command ids and the receipted writes behind them. Safe for any number
// of threads at once. Lock order: a claim comes before any store transaction; commands_mu_ is a
// leaf, never held while waiting, encoding or writing.
class Commands {
 public:
  // `scope` is the service's cancellation scope: a wait for another copy of a command ends with
  // it. The store and the scope must outlive this object.
  Commands(store::Store* st, const base::Context* scope);
  Commands(const Commands&) = delete;
  Commands& operator=(const Commands&) = delete;

  // A command id held in memory. Move-only; released by Release() or on destruction, whichever
  // comes first. It must not outlive the Commands that gave it.
  class Claim {
   public:
    Claim() = default;
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&& other) noexcept;
    ~Claim();

    void Release();

   private:
    friend class Commands;
    struct Pending;
    Claim(Commands* owner, std::string command_id, std::shared_ptr<Pending> pending);

    Commands* owner_ = nullptr;
    std::string command_id_;
    std::shared_ptr<Pending> pending_;
  };

  // Claims the command id for this payload. When another copy with the same payload holds it,
  // waits until that one is released and tries again; another payload is refused at once with
  // COMMAND_REUSED, and the scope ending while waiting with UNAVAILABLE.
  Claim Take(const std::string& command_id, const std::string& payload);

  // The stored result of the command id for this payload without writing; nothing when there is
  // none. A stored receipt of another payload, or one reserved for an uncertain remote
  // operation, is refused as a typed error.
  std::optional<store::Result> Lookup(std::string_view service, const std::string& command_id,
                                      const std::string& payload);

  // Runs fn once per (service, command id) in the store's write transaction and keeps its result
  // as the receipt. On a replay `result` is filled from the stored JSON and fn does not run;
  // otherwise it is filled from what fn returned, as stored. Returns whether it was a replay.
  // A receipt already kept is read from a reader, without waiting for the single writer, and
  // one that does not read is the decoder's failure; a result kept now that does not read is
  // "session: stored result unreadable". Either failure leaves `result` as it was. The caller
  // marks a replayed result's receipt itself. R is told by `result`, so fn may be any callable.
  template <class R>
  bool WriteIn(std::string_view service, const std::string& command_id, const std::string& payload,
               R& result, const std::function<std::type_identity_t<R>(store::Tx&)>& fn) {
    const hostcontract::Receipts receipts = receipts_.Under(service);
    if (std::optional<store::Result> found = receipts.Lookup(command_id, payload)) {
      result = api::FromJSON<R>(found->Body);
      return true;
    }
    bool replayed = false;
    result = receipts.Written<R>(command_id, payload, fn, &replayed);
    return replayed;
  }

  // Take, WriteIn under "session", and the claim released on every way out.
  template <class R>
  bool Write(const std::string& command_id, const std::string& payload, R& result,
             const std::function<std::type_identity_t<R>(store::Tx&)>& fn) {
    Claim claim = Take(command_id, payload);
    return WriteIn(kSession, command_id, payload, result, fn);
  }

  // The receipt service name of ordinary session writes.
  static constexpr std::string_view kSession = "session";

 private:
  using Pending = Claim::Pending;

  void Release(const std::string& command_id, const std::shared_ptr<Pending>& pending);

  const hostcontract::Receipts receipts_;  // under kSession; the others through Under
  const base::Context* const scope_;

  // commandsMu: guards commands_ only.
  std::mutex commands_mu_;
  // The command in flight per command id, whatever receipt service name its write uses.
  std::unordered_map<std::string, std::shared_ptr<Pending>> commands_;
};

}  // namespace quav::session::receipt
