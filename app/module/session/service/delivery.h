// The session service's message delivery: the state of carrying a message into a run that lives
// beside the runs themselves. It holds the words checks of a message, the typing marks of the
// messages a session op types, the held messages with the loop that types them, and memory recall:
// the memory windows of keyed inputs with their turn keys and the injections the account link
// delivers for them.
//
// Lock order: a live run's `input` may be held while the windows' lock is taken (recall reads the
// run's last recall under its `input`, then the window); the inbox's lock is held while a delivery
// is handed to the windows. The windows' lock, `typingMu_` and `heldWakeMu_` are leaf locks: no
// lock of the service and no store transaction is taken under them, and they may be taken under
// any of the service's. The held messages take no lock of their own but `heldWakeMu_`: a hold,
// list, cancel, stop or resume is a store transaction taken with no lock held (a stop under none
// of the run's either, its interrupt having let them go), and a round of the loop holds none while
// it reads the store and hands each message to the service's send, which takes the service's locks
// in their own order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "app/module/session/harness/input.h"
#include "app/module/session/model/model.h"
#include "app/module/session/service/blocks.h"
#include "app/module/session/service/live_run.h"
#include "app/module/session/service/ports.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/time.h"

namespace quav::api {
struct SendMessageRequest;
struct SendMessageResult;
struct QueueMessageRequest;
struct QueueMessageResult;
struct HeldMessage;
struct ListHeldMessagesRequest;
struct ListHeldMessagesResult;
struct CancelHeldMessageRequest;
struct CancelHeldMessageResult;
struct SessionRef;
struct PersonRef;
struct QuoteOf;
}  // namespace quav::api

namespace quav::base {
class Signal;
}  // namespace quav::base

namespace quav::store {
class Store;
class Tx;
}  // namespace quav::store

namespace quav::session::receipt {
class Commands;
}  // namespace quav::session::receipt

namespace quav::session::service {

// Which run typed a message on another session's behalf (a session op's typing mark).
struct Via {
  std::string Run;
  std::string Title;
};

class Delivery {
 public:
  // What delivery takes from the rest of the service. The pointers outlive the Delivery.
  struct Needs {
    store::Store* store = nullptr;
    // The account memory source; none: no prompt is submitted.
    MemorySource* memory = nullptr;
    // The service's scope, the tasks it owns (ended with it) and its log.
    const base::Context* ctx = nullptr;
    base::Tasks* tasks = nullptr;
    const base::log::Logger* log = nullptr;
    // The service's clock.
    std::function<base::Time()> now;
    // The account memory block's limit in UTF-16 units; 0: none set.
    std::function<int64_t()> blockMax;
    // Wakes the upload loop once a prompt was submitted.
    std::function<void()> wakeUpload;

    // ---- held messages ----
    // The service's command receipts.
    receipt::Commands* commands = nullptr;
    // The account id of the person who writes through the API; empty when none is recorded.
    std::function<std::string()> author;
    // A new id of the prefix.
    std::function<std::string(const std::string& prefix)> newID;
    // The limits of a message's people and session references.
    std::function<void(const std::vector<std::shared_ptr<api::PersonRef>>& entries)> checkPeople;
    std::function<void(const std::string& session_id,
                       const std::vector<std::shared_ptr<api::SessionRef>>& entries)>
        checkRefs;
    // A quote checked against the message it quotes: the id and excerpt a held message stores.
    struct Quote {
      std::string id, excerpt;
    };
    std::function<std::optional<Quote>(store::Tx& tx, const std::string& session_id,
                                       const api::QuoteOf* quote)>
        quoted;
    // The person's message into the session's run (the service's one send of a message).
    std::function<api::SendMessageResult(
        const api::SendMessageRequest& req, const std::string& author,
        const std::optional<harness::From>& from, const std::string& payload)>
        sendMessage;
    // The session has a live run whose runtime is busy with a turn; the session has a live run.
    std::function<bool(const std::string& session_id)> inTurn;
    std::function<bool(const std::string& session_id)> running;
    // The current status-change signal, and the change of one session told to its watchers.
    std::function<std::shared_ptr<base::Signal>()> changed;
    std::function<void(const std::string& session_id)> notifyStatus;
  };
  explicit Delivery(Needs needs) : needs_(std::move(needs)) {}
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  // The memory windows of the service's keyed inputs, by (session, runtime, turn key).
  class Windows {
   public:
    struct Window {
      std::set<std::string> seen;
      std::optional<Injection> got;
      bool arrived = false;  // an injection was taken in since the last hold looked
    };
    using Key = std::tuple<std::string, std::string, std::string>;
    explicit Windows(Delivery* d) : d_(d) {}
    std::shared_ptr<Window> open(const Key& key);
    // Waits up to `wait` for the injection (and, without a limit of its own, for the chosen
    // memories); submits the prompt on a task the service owns.
    std::pair<std::vector<ChosenMemory>, std::optional<Injection>> hold(
        const base::Context& ctx, const Key& key, const std::shared_ptr<Window>& w,
        PromptInfo prompt, base::Duration wait);
    void deliver(const Key& key, Injection in);
    std::optional<Injection> late(const Key& key);
    void forget(const Key& key, const std::shared_ptr<Window>& w = nullptr);
    void close(const std::string& runtime_id);
    size_t size();

   private:
    Delivery* const d_;
    std::mutex mu_;                   // guards m_, every window's fields and every hold's results
    std::condition_variable_any cv_;  // a window's arrival or a hold's result
    std::map<Key, std::shared_ptr<Window>> m_;
  };
  Windows& windows() { return win_; }

  // ---- message input ----
  // A slash command when the first word begins with the only "/" it holds; else a message.
  static harness::Input inputOf(const std::string& text);
  // The text and memory reference limits of a message.
  static void checkWords(const std::string& text, const std::vector<std::string>& memory_refs);
  // Runs send with the typing mark of the command id in place.
  void typed(const std::string& command_id, const std::optional<Via>& via,
             const std::function<void()>& send);
  void viaOn(model::Message& m, const std::string& command_id);

  // ---- held messages (held_messages.cc) ----
  // QueueMessage: joins or sends the message when the session can take it now, else holds it.
  api::QueueMessageResult QueueMessage(const api::QueueMessageRequest& req);
  api::ListHeldMessagesResult ListHeldMessages(const api::ListHeldMessagesRequest& req);
  api::CancelHeldMessageResult CancelHeldMessage(const api::CancelHeldMessageRequest& req);
  // Gives the session's waiting messages the stopped reason; whether any was waiting.
  bool stopHeld(const std::string& session_id);
  // Makes the session's stopped messages wait again.
  void resumeHeld(const std::string& session_id);
  // The loop that types held messages; serveHeld is one round of it over every session.
  void runHeld(std::stop_token stop);
  // Wakes the loop; a wake while one is pending is the same wake.
  void wakeHeld();
  // The loop's wake for its next round: a fresh one once the last has fired.
  std::stop_token heldWoken();

  // ---- memory recall ----
  // What recall gives: the given record and the account memory block (none when nothing went).
  struct Recall {
    std::shared_ptr<LiveRun::Given> given;
    std::optional<harness::Memory> block;
  };
  Recall recall(const base::Context& ctx, const std::shared_ptr<LiveRun>& run,
                const std::string& runtime_id, const std::string& text, bool start,
                const model::Session& s, const std::vector<std::string>& refs,
                const std::optional<harness::From>& from, base::Duration wait);
  // The window bookkeeping after an input was given (delivered) or not.
  void sent(const std::shared_ptr<LiveRun>& run, const std::string& session_id,
            const std::string& runtime_id, const std::shared_ptr<LiveRun::Given>& given,
            bool delivered);

  // A new turn key: "t" and the clock's nanoseconds, above every key given before.
  std::string turnKey();

  // A delivery of "memory.injection": key "<session>/<runtime>/<turn>" and its JSON body, held
  // by the turn's window; throws a plain error for a key or body that is not one.
  void ReceiveInjection(std::string_view key, std::string_view body);
  // Takes the account link's deliveries of "memory.injection" until Unsubscribe.
  void Subscribe(Deliveries& from);
  // No delivery is handed over from now on; returns once none is being handed over.
  void Unsubscribe();

 private:
  friend class DeliveryPeer;  // tests
  api::QueueMessageResult holdMessage(const std::string& command_id, const std::string& payload,
                                      const api::QueueMessageRequest& req,
                                      const std::string& author);
  static std::shared_ptr<api::HeldMessage> packHeld(const model::Held& h);
  void serveHeld();
  void typeHeld(const model::Held& h);

  const Needs needs_;
  std::mutex typingMu_;  // guards typing_
  std::map<std::string, Via> typing_;
  std::mutex heldWakeMu_;  // guards heldWake_
  std::stop_source heldWake_;
  std::atomic<int64_t> lastKey_{0};
  Windows win_{this};
  // What the delivery subscription reaches: this delivery until it unsubscribes, then nothing,
  // since the subscription itself outlives it.
  struct Inbox {
    std::mutex mu;  // guards to; held while a delivery is handed over
    Delivery* to = nullptr;
  };
  std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
};

}  // namespace quav::session::service
