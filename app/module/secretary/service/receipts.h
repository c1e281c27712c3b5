// The secretary's writes made idempotent by their command ids, over the modules' receipted
// writes (hostcontract::Receipts) under "secretary": each answer kept names its operation under
// "secretary_operation" (Receipts::Naming), so that two operations whose requests encode alike
// cannot share an id. A per-command-id lock makes two copies of one write on this host run one
// after the other, the second answered from the first's receipt.
//
// Two ways carry the writes: the composite write (composeWith, composite) for operations that do
// their work before they store, and the coordinated write for the others, whose own function
// writes through Written.
#pragma once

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

  // The answer the id already has for the payload's operation, marked REPLAYED; none for a new
  // id. Another operation's answer is refused COMMAND_REUSED.
  template <class R>
  std::optional<R> Replay(const std::string& id, const Payload& payload) const {
    return receipts(payload).Replay<R>(id, payload.JSON);
  }
  // Runs the step in the store's write transaction and keeps its result under the id, or gives
  // the answer already kept, marked REPLAYED.
  template <class R>
  R Written(const std::string& id, const Payload& payload,
            const std::function<R(store::Tx&)>& step) {
    bool replayed = false;
    R out = receipts(payload).Written<R>(id, payload.JSON, step, &replayed);
    if (!replayed && moved_) moved_();
    return out;
  }

  // An operation that does its work before it stores: a repeat is answered from the receipt,
  // before and again after the id's lock; a failed work stores nothing.
  template <class R>
  R composeWith(const std::string& id, const Payload& payload,
                const std::function<Work<R>()>& work) {
    CommandAttempts::Held held;
    if (std::optional<R> found = replayAround<R>(id, payload, held)) return *found;
    Work<R> done = work();
    return Written<R>(id, payload, [&](store::Tx& tx) {
      if (done.Step) done.Step(tx);
      return done.Value;
    });
  }

  // composeWith for a composite operation (open, dispatch) with no step of its own.
  template <class R, class Req>
  R composite(const std::string& id, std::string_view operation, const Req& req,
              const std::function<R()>& work) {
    return composeWith<R>(id, Payload::Composite(operation, req), [&] {
      return Work<R>{work(), nullptr};
    });
  }

  // A write whose own function does its checks and writes through Written, run with the
  // command id held; a repeat is answered from the receipt before and after taking it.
  template <class R, class Req>
  R coordinatedWrite(const std::shared_ptr<api::WriteMeta>& meta, const Req& req,
                     const std::function<R(const std::string& id, const Payload&)>& fn) {
    const std::string id = hostcontract::CommandID(meta.get());
    const Payload payload = Payload::Of(req);
    CommandAttempts::Held held;
    if (std::optional<R> found = replayAround<R>(id, payload, held)) return *found;
    return fn(id, payload);
  }

 private:
  hostcontract::Receipts receipts(const Payload& payload) const {
    return receipts_.Naming(kOperationKey, payload.Operation);
  }
  // The answer the id has, looked for before and again after its lock is taken into held.
  template <class R>
  std::optional<R> replayAround(const std::string& id, const Payload& payload,
                                CommandAttempts::Held& held) {
    if (std::optional<R> found = Replay<R>(id, payload)) return found;
    held = commandAttempt(id);
    return Replay<R>(id, payload);
  }

  const hostcontract::Receipts receipts_;
  const std::function<void()> moved_;
  CommandAttempts attempts_;
};

}  // namespace quav::secretary::service
