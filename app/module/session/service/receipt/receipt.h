// Command receipts of the session service: every session write a caller may retry carries a
// command id, and runs at most once per (receipt service name, command id), through the modules'
// receipted writes (hostcontract::Receipts: Replay, Written, Lookup). The first request runs and
// its result is kept as a receipt in the store; a repeat of the same request gets the kept result
// back as a replay; the same command id with another request is refused.
//
// Two copies of one command that arrive together must not both run, though the service does work
// outside the store before it writes: Take claims the command id in memory, so that the second
// copy waits for the first to finish and then replays its receipt.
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

  // The receipts of the session's writes under "session", and through Under those of the steps
  // that keep receipts of their own; a kept answer that does not read fails "session: stored
  // result unreadable: <why>".
  const hostcontract::Receipts& receipts() const { return receipts_; }
  // receipts().Written with the command id claimed for the write (Take) and released on every
  // way out. A result kept already is read on a reader, without waiting for the store's single
  // writer.
  template <class R>
  R Written(const std::string& command_id, const std::string& payload,
            const std::function<std::type_identity_t<R>(store::Tx&)>& fn,
            bool* replayed = nullptr) {
    Claim claim = Take(command_id, payload);
    if (std::optional<R> kept = receipts_.Replay<R>(command_id, payload)) {
      if (replayed != nullptr) *replayed = true;
      return *kept;
    }
    return receipts_.Written<R>(command_id, payload, fn, replayed);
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
