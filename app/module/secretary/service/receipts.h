// The secretary's writes made idempotent by their command ids over the store's receipts under
// "secretary" (hostcontract::Receipts). Each stored answer is the result record's JSON with one
// more key, "secretary_operation", so that two operations whose requests encode alike cannot share
// an id. A per-command-id lock makes two copies of one write on this host run one after the other.
//
// Two wrappers carry the writes: the composite write (composeWith, composite) for operations
// that do their work before they store, and the coordinated write for the others, whose own
// function writes through the recorded write (writeLocked).
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/internal/contract/contract.h"
#include "app/internal/contract/receipts.h"
#include "app/internal/store/store.h"
#include "app/module/secretary/service/attempts.h"
#include "base/error.h"
#include "server/api/fail/fail.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"

namespace quav::secretary::service {

inline constexpr char kReceipts[] = "secretary";
inline constexpr char kOperationKey[] = "secretary_operation";

// What a write hashes and stores as its request, and the operation it is.
struct Payload {
  std::string Operation;
  std::string JSON;

  // A request record: the operation is the record type's name (HandToSecretaryRequest).
  template <class Req>
  static Payload Of(const Req& req) {
    return {std::string(Req::kDescription.name()), api::ToJSON(req)};
  }
  // A composite write's payload, {"operation": op, "request": the request}; op is open or
  // dispatch, else "secretary: unsupported composite operation".
  template <class Req>
  static Payload Composite(std::string_view op, const Req& req) {
    return CompositeOf(op, api::ToJSON(req));
  }
  static Payload CompositeOf(std::string_view op, std::string_view request_json);
};

namespace internal {

// The result's JSON object with the operation's name added.
std::string StoredAnswer(std::string_view result_json, std::string_view operation);
// The operation a stored answer names; empty when it names none. Throws for a text that is no
// JSON object.
std::string StoredOperation(std::string_view stored);
// Throws the refusal of a command id used for another request or operation.
[[noreturn]] void Reused();

template <class R>
void MarkReplayed(R& r) {
  if constexpr (requires { r.Receipt; }) {
    if (r.Receipt) r.Receipt->Outcome = api::WriteOutcome::REPLAYED;
  }
}

}  // namespace internal

// What a composite write's work gives: its result, and a step to run in the store transaction
// that keeps the result (none for no step).
template <class R>
struct Work {
  R Value;
  std::function<void(store::Tx&)> Step;
};

class Writes {
 public:
  // Writes go to the store; moved is called after each write that ran (not a replay).
  Writes(store::Store* store, std::function<void()> moved)
      : receipts_(store, kReceipts), moved_(std::move(moved)) {}

  // Takes the command id's lock; the write holds it until the answer is released.
  CommandAttempts::Held commandAttempt(const std::string& id) { return attempts_.Take(id); }
  const CommandAttempts& attempts() const { return attempts_; }

  // The stored answer of the id decoded into `into`: the other operation's answer refused
  // COMMAND_REUSED.
  template <class R>
  static void decodeSecretaryReceipt(std::string_view stored, const Payload& payload, R& into) {
    if (internal::StoredOperation(stored) != payload.Operation) internal::Reused();
    into = api::FromJSON<R>(stored);
  }

  // The answer the id already has, into the holder marked REPLAYED; false for a new id.
  template <class R>
  bool replay(const std::string& id, const Payload& payload, R& holder) {
    const std::optional<store::Result> found = receipts_.Lookup(id, payload.JSON);
    if (!found) return false;
    try {
      decodeSecretaryReceipt(found->Body, payload, holder);
    } catch (const fail::Error&) {
      throw;
    } catch (const std::exception& e) {
      throw base::Error(std::string("secretary: stored result unreadable: ") + e.what(),
                        std::current_exception());
    }
    internal::MarkReplayed(holder);
    return true;
  }

  // Runs the step in the store's write transaction and keeps its result under the id, or gives
  // the answer already kept; the answer goes into the holder. True when it was replayed (the
  // caller marks its receipt).
  template <class R>
  bool writeLocked(const std::string& id, const Payload& payload, R& holder,
                   const std::function<R(store::Tx&)>& step) {
    const store::Result res = receipts_.Write(id, payload.JSON, [&](store::Tx& tx) {
      return internal::StoredAnswer(api::ToJSON(step(tx)), payload.Operation);
    });
    if (!res.Replayed && moved_) moved_();
    decodeSecretaryReceipt(res.Body, payload, holder);
    return res.Replayed;
  }

  // An operation that does its work before it stores: a repeat is answered from the receipt,
  // before and again after the id's lock; a failed work stores nothing.
  template <class R>
  void composeWith(const std::string& id, const Payload& payload, R& holder,
                   const std::function<Work<R>()>& work) {
    if (replay(id, payload, holder)) return;
    CommandAttempts::Held held = commandAttempt(id);
    if (replay(id, payload, holder)) return;
    Work<R> done = work();
    const bool replayed = writeLocked<R>(id, payload, holder, [&](store::Tx& tx) {
      if (done.Step) done.Step(tx);
      return done.Value;
    });
    if (replayed) internal::MarkReplayed(holder);
  }

  // composeWith for a composite operation (open, dispatch) with no step of its own.
  template <class R, class Req>
  void composite(const std::string& id, std::string_view operation, const Req& req, R& holder,
                 const std::function<R()>& work) {
    composeWith<R>(id, Payload::Composite(operation, req), holder, [&] {
      return Work<R>{work(), nullptr};
    });
  }

  // A write whose own function does its checks and writes through writeLocked, run with the
  // command id held; a repeat is answered from the receipt before and after taking it.
  template <class R, class Req>
  R coordinatedWrite(const std::shared_ptr<api::WriteMeta>& meta, const Req& req,
                     const std::function<R(const std::string& id, const Payload&)>& fn) {
    const std::string id = hostcontract::CommandID(meta.get());
    const Payload payload = Payload::Of(req);
    R found;
    if (check(id, payload, found)) return found;
    CommandAttempts::Held held = commandAttempt(id);
    if (check(id, payload, found)) return found;
    return fn(id, payload);
  }

 private:
  // The receipt of the id, decoded and marked REPLAYED; its failures as they are.
  template <class R>
  bool check(const std::string& id, const Payload& payload, R& into) {
    const std::optional<store::Result> found = receipts_.Lookup(id, payload.JSON);
    if (!found) return false;
    decodeSecretaryReceipt(found->Body, payload, into);
    internal::MarkReplayed(into);
    return true;
  }

  const hostcontract::Receipts receipts_;
  const std::function<void()> moved_;
  CommandAttempts attempts_;
};

}  // namespace quav::secretary::service
