// The session service's message delivery: the state of carrying a message into a run that lives
// beside the runs themselves. It holds the words checks of a message, the typing marks of the
// messages a session op types, the held messages with the loop that types them, memory recall:
// the memory windows of keyed inputs with their turn keys and the injections the account link
// delivers for them, and the memory blocks' limit and device notes; and, for text handed to a
// session as a task, whether a command id's text was sent and how the turn that took it went.
// The service owns one, which reaches the service through its core (core.h) and its sibling parts
// through Delivery::Needs.
//
// Lock order: a command id's claim, then (for a message whose session needs a run) the service's
// locks of starting one, then a live run's `input`, then a store transaction. The delivery core
// holds the claim throughout; under `input` it looks the run up again, gives the input behind the
// runtime's input fence (the fence's lock is taken under `input` and holds no other while the give
// runs) and records it in one write. A run's `stateMu` and `sendMu` are taken under `input`, or
// with no lock held, only for short reads and edits. The memory road records its message under
// `input`, lets `input` go while memory is recalled (no lock of the run held) and takes it again
// before its give; a message not sent is noted in a store transaction under `input`. An interrupt
// holds no `input`: it reads the store and stops the held messages with no lock held, and calls the
// harness inside the input fence alone. A message that waits for a host turn's end holds its
// claim alone, taking the run's `input` only for a short read.
// A live run's `input` may be held while the windows' lock is taken (recall reads the run's last
// recall under its `input`, then the window); the inbox's lock is held while a delivery is handed
// to the windows. The windows' lock, `typingMu_`, `hostWaitMu_` and `heldWakeMu_` are leaf locks:
// no lock of the service and no store transaction is taken under them, and they may be taken under
// any of the service's. The held messages take no lock of their own but `heldWakeMu_`: a hold,
// list, cancel, stop or resume is a store transaction taken with no lock held (a stop under none of
// the run's either, its interrupt having let them go), and a round of the loop holds none while it
// reads the store and hands each message to the service's send, which takes the service's locks in
// their own order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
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
#include <type_traits>
#include <utility>
#include <vector>

#include "app/module/session/harness/input.h"
#include "app/module/session/model/model.h"
#include "app/module/session/service/blocks.h"
#include "app/module/session/service/core.h"
#include "app/module/session/service/host_note.h"
#include "app/module/session/service/live_run.h"
#include "app/module/session/service/ports.h"
#include "app/module/session/service/receipt/receipt.h"
#include "app/module/session/service/receipts.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/time.h"
#include "server/api/model/codec.h"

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
struct InterruptSessionRequest;
struct InterruptSessionResult;
}  // namespace quav::api

namespace quav::base {
class Signal;
}  // namespace quav::base

namespace quav::session::service {

class Commands;
class Conversation;
class Holders;
class Mentions;
class Statuses;

// A give step's failure when it cannot tell whether its input reached the harness: its text is
// the refusal's and it unwraps to the refusal; the delivery runs `settle` (under the run's input
// lock) before the refusal is answered.
class Unsettled : public base::Error {
 public:
  Unsettled(std::exception_ptr refusal, std::function<void()> settle);
  const std::exception_ptr refusal;
  const std::function<void()> settle;
};

// Which run typed a message on another session's behalf (a session op's typing mark).
struct Via {
  std::string Run;
  std::string Title;
};

class Delivery : private Part {
 public:
  // The people a message names, as stored with it and as given to the agent.
  struct Named {
    std::vector<model::PersonRef> stored;
    std::vector<harness::Person> given;
  };
  // What a message points at: its session references as stored and as given, and its people.
  struct PointedAt {
    std::vector<model::SessionRef> stored;
    std::vector<harness::SessionRef> given;
    std::optional<Named> people;
  };
  // A quote checked against the message it quotes: the id and excerpt the new message stores,
  // and the quote given to the agent.
  struct Quoted {
    std::string id, excerpt;
    harness::Quote given;
  };

  // What delivery takes of the rest of the service beyond its core (core.h). The parts are the
  // service's and outlive the Delivery. The settings it reads through the core: Memory (none: no
  // prompt is submitted), Login (the author), Memories, and the memory_wait, device_memory_wait
  // and memory_block_max settings.
  struct Needs {
    // The mentions: a message's session references, people and quote checked and looked up,
    // and the person's message row they are written into.
    service::Mentions* Mentions = nullptr;
    // The current status-change signal, and the change of one session told to its watchers.
    service::Statuses* Statuses = nullptr;
    // The answer to a slash command the host carries out itself (Commands::hostCommand).
    service::Commands* Commands = nullptr;
    // Starts the session's run for a message when it has none that can take one.
    service::Holders* Holders = nullptr;
    // Writes a host note into the runtime's conversation (Conversation::writeHost).
    service::Conversation* Conversation = nullptr;
    // The refusal of a session without a live runtime (the run's failure when it failed).
    std::function<std::exception_ptr(const std::optional<model::Runtime>& rt)> NoLiveRuntime;
  };
  Delivery(Core& core, Needs needs);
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
    std::pair<std::vector<port::ChosenMemory>, std::optional<Injection>> hold(
        const base::Context& ctx, const Key& key, const std::shared_ptr<Window>& w,
        port::PromptInfo prompt, base::Duration wait);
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

  // ---- the delivery core (deliver.cc) ----
  // The steps a delivery is made of. find looks the run up in a read transaction (and may copy
  // out the rows it read); give hands the input to the run; commit records it in the write
  // transaction, told whether an earlier try already gave the input (again).
  using FindRun = std::function<std::shared_ptr<LiveRun>(store::Tx&)>;
  using GiveTo = std::function<void(const std::shared_ptr<LiveRun>&)>;
  // deliverClaimed after the in-memory claim of the command id when the module is "session".
  template <class R>
  bool deliverIn(const std::string& module, const std::string& command_id,
                 const std::string& payload, R& result, const FindRun& find, const GiveTo& give,
                 const std::function<std::type_identity_t<R>(store::Tx&, bool)>& commit,
                 const FindRun& first = nullptr) {
    receipt::Commands::Claim claim;
    if (module == kSessionReceipts) claim = commands_.Take(command_id, payload);
    return deliverClaimed(module, command_id, payload, result, find, give, commit, first);
  }
  // One input into a run: the stored result when the command id was recorded; else, under the
  // run's input lock, the give behind the runtime's input fence, then the record and its receipt
  // in one write. An input given whose record failed is kept in the run's `unrecorded`, so the
  // retry records it without giving it twice. first, when set, stands in for find on the first
  // look-up only. unkept: the caller holds the command id's claim and found no receipt kept
  // under it since it took the claim, so none is looked up again before the write (which looks
  // once more in its own transaction). Whether the result was a replay; `result` holds it either
  // way.
  template <class R>
  bool deliverClaimed(const std::string& module, const std::string& command_id,
                      const std::string& payload, R& result, const FindRun& find,
                      const GiveTo& give,
                      const std::function<std::type_identity_t<R>(store::Tx&, bool)>& commit,
                      const FindRun& first = nullptr, bool unkept = false) {
    return deliverStored(
        module, command_id, payload, find, give,
        [&](std::string_view body) { result = api::FromJSON<R>(body); },
        [&](bool again) {
          bool replayed = false;
          result = commands_.receipts().Under(module).Written<R>(
              command_id, payload, [&](store::Tx& tx) { return commit(tx, again); }, &replayed);
          return replayed;
        },
        first, nullptr, unkept);
  }
  // The stage a delivery takes when its message waits for memory. wait runs after the checks,
  // with the run's input lock held in `input`: it may record the message and let the lock go
  // while memory is recalled, and holds it again when it returns. give then stands in for the
  // fenced give: it hands the input over itself and turns a failed give into the message's
  // refusal. end runs as the delivery ends, whatever its outcome, before the lock goes.
  struct RecallStage {
    std::function<void(const std::shared_ptr<LiveRun>&, std::unique_lock<std::mutex>&)> wait;
    GiveTo give;
    std::function<void()> end;
  };
  // The one delivery core: replay, look-up under the input lock, the unrecorded retry, the
  // checks, the give (or the recall stage and its give), the record; with unkept (as in
  // deliverClaimed) no replay is looked for before the record.
  bool deliverStored(const std::string& module, const std::string& command_id,
                     const std::string& payload, const FindRun& find, const GiveTo& give,
                     const std::function<void(std::string_view)>& decode,
                     const std::function<bool(bool)>& record, const FindRun& first,
                     const RecallStage* recall = nullptr, bool unkept = false);
  // The session's live run with the rows it was found by; refused with the reason there is none.
  struct Conversation {
    std::shared_ptr<LiveRun> run;
    model::Session session;
    std::optional<model::Runtime> runtime;
  };
  Conversation liveConversation(store::Tx& tx, const std::string& session_id);
  // Refuses a message the run cannot take now; nothing is typed.
  void wordsTaken(const std::shared_ptr<LiveRun>& run, const std::string& harness,
                  const model::Runtime& rt);
  [[noreturn]] static void anotherSending();
  // Refuses a message whose command id already has a message of the run recorded and not sent
  // (the memory road records before it gives): under that id it can never go, and giving it
  // would leave the harness with a message its record collides with. REQUIRES: the run's input
  // held.
  void neverSent(const std::shared_ptr<LiveRun>& run, const std::string& command_id);
  // The runtime is busy with a turn the host typed, which has not ended yet. REQUIRES: the run's
  // input held.
  static bool inHostTurn(const std::shared_ptr<LiveRun>& run, const model::Runtime& rt);
  // Waits, with no lock held, until the run's host turn is over: ended, or the run gone, or the
  // service stopping.
  void awaitHostTurn(const std::string& session_id, const std::shared_ptr<LiveRun>& run);
  // Test seam: called as a message starts to wait for a host turn's end.
  void onHostTurnWait(std::function<void(const std::string&)> f) {
    std::lock_guard lock(hostWaitMu_);
    hostWaitHook_ = std::move(f);
  }
  // A runtime that took its first input of a turn is working (not on a repeated record).
  static void busy(store::Tx& tx, const std::string& runtime_id, bool again);

  // ---- what the session's live run is doing (deliver.cc) ----
  // The session has a live run whose runtime is busy with a turn.
  bool inTurn(const std::string& session_id);
  // The session has a live run.
  bool running(const std::string& session_id);

  // ---- host turns and interrupts (host_turns.cc) ----
  // Types a turn of the host's own into the session's run and records it as a host message.
  void SubmitHost(const std::string& command_id, const std::string& session_id,
                  const std::string& kind, const std::string& ref, const std::string& text);
  // Whether that host turn was already typed under the command id; refused as a reused command
  // id when the id went with another turn.
  bool HostTurnTyped(const std::string& command_id, const std::string& session_id,
                     const std::string& kind, const std::string& ref, const std::string& text);
  // InterruptSession: stops the agent's running turn, or what it runs in the background while
  // it is at its prompt; the session's waiting held messages are stopped with it.
  api::InterruptSessionResult Interrupt(const api::InterruptSessionRequest& req);
  // The same written by the given account (a session op's requester; empty for the person).
  api::InterruptSessionResult InterruptAs(const api::InterruptSessionRequest& req,
                                          const std::string& author);
  // The context tokens the session's live run last reported; known only when above 0.
  std::pair<int64_t, bool> ContextTokens(const std::string& session_id);

  // ---- message input ----
  // SendMessage: the person's message into the session's run, idempotent by command id.
  api::SendMessageResult SendMessage(const api::SendMessageRequest& req);
  // The same written by the given account (checked as an id on "author").
  api::SendMessageResult SendMessageAs(const api::SendMessageRequest& req,
                                       const std::string& author);
  // A task's message: from another session's agent when `from` is given (its text is never a
  // slash command), else by the author when one is given.
  api::SendMessageResult SendTaskMessage(const api::SendMessageRequest& req,
                                         const std::string& author,
                                         const std::optional<harness::From>& from);
  // The account id of the person who writes through the API; empty when none is recorded.
  std::string author();
  // A slash command when the first word begins with the only "/" it holds; else a message.
  static harness::Input inputOf(const std::string& text);
  // The text and memory reference limits of a message.
  static void checkWords(const std::string& text, const std::vector<std::string>& memory_refs);
  // Runs send with the typing mark of the command id in place.
  void typed(const std::string& command_id, const std::optional<Via>& via,
             const std::function<void()>& send);
  void viaOn(model::Message& m, const std::string& command_id);

  // ---- joined messages (join.cc) ----
  // Whether the session's running turn takes a joined message now: its live run joins, its
  // agent is busy, and no joined message waits for the turn.
  bool Joinable(const std::string& session_id);
  // The claim payload of a task's message: of the request, and of its author or its sender
  // when it has one. SendTaskMessage and JoinTaskMessage claim under the same one.
  static std::string taskPayload(const api::SendMessageRequest& req, const std::string& author,
                                 const std::optional<harness::From>& from);
  // A task's message joined to the running turn, claimed under the payload SendTaskMessage
  // uses for the same arguments, so that one command id types at most once either way.
  api::SendMessageResult JoinTaskMessage(const api::SendMessageRequest& req,
                                         const std::string& author,
                                         const std::optional<harness::From>& from);
  // The message given to the running turn and recorded as the person's, under the claim
  // payload; refused FAILED_PRECONDITION with input effect 1 when nothing was typed.
  api::SendMessageResult joinMessage(const api::SendMessageRequest& req, const std::string& author,
                                     const std::optional<harness::From>& from,
                                     const std::string& payload);

  // ---- task input turns (task.cc) ----
  struct Recovered {
    std::string runtimeID;
    std::string messageID;
    bool found = false;
  };
  // The message an earlier send of this command id left; refused when its text differs.
  Recovered RecoverTaskCommand(const std::string& session_id, const std::string& command_id,
                               const std::string& text);
  struct TurnOutcome {
    bool taken = false;
    bool failed = false;
    bool live = false;
  };
  // How the turn that took the message went.
  TurnOutcome InputTurn(const std::string& session_id, const std::string& runtime_id,
                        const std::string& message_id);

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

  // Stores what went with a turn's input (its injections and the message's memory block) once
  // the turn is stored.
  static void recordGiven(store::Tx& tx, const LiveRun::Given& given, base::Time at,
                          const model::Runtime& rt, const model::Turn& turn);
  // Registers the turns a run that takes memory opened of its own for learning.
  void learnOwn(const std::shared_ptr<LiveRun>& run, const std::string& session_id,
                const std::vector<std::string>& turns);

  // A new turn key: "t" and the clock's nanoseconds, above every key given before.
  std::string turnKey();

  // ---- memory blocks (blocks.cc) ----
  // session.memory_block_max when above 0, else 0.
  int64_t memoryBlockMax() const;
  // Starts reading this device's notes (those of the device, then of the folder) within
  // session.device_memory_wait; the function answers the device memory block, waiting for it at
  // most until that time is up, and none when it is not wanted, cannot be read or came too late.
  std::function<std::optional<harness::Memory>()> deviceMemory(const base::Context& ctx,
                                                               const std::string& folder,
                                                               bool wanted);

  // A delivery of "memory.injection": key "<session>/<runtime>/<turn>" and its JSON body, held
  // by the turn's window; throws a plain error for a key or body that is not one.
  void ReceiveInjection(std::string_view key, std::string_view body);
  // Takes the account link's deliveries of "memory.injection" until Unsubscribe.
  void Subscribe(port::Deliveries& from);
  // No delivery is handed over from now on; returns once none is being handed over.
  void Unsubscribe();

 private:
  api::SendMessageResult sendMessage(const api::SendMessageRequest& req, const std::string& author,
                                     const std::optional<harness::From>& from,
                                     const std::string& payload);
  api::InterruptSessionResult interrupt(const api::InterruptSessionRequest& req,
                                        const std::string& author);
  // The memory road of a plain message (memory.cc), with what the message quotes and points at;
  // `behind` is set to the run when the message is refused for the run's host turn; unkept as in
  // deliverClaimed.
  api::SendMessageResult sendRemembered(
      const std::string& command_id, const std::string& payload, const api::SendMessageRequest& req,
      const std::string& author, const std::optional<harness::From>& from,
      const std::optional<Quoted>& quote, const std::optional<PointedAt>& pointed,
      const harness::Input& words, std::shared_ptr<LiveRun>& behind, bool unkept);
  // Notes that the message was not sent (kind "stopped", "not_sent" or "uncertain") and throws err.
  [[noreturn]] void notSent(const std::shared_ptr<LiveRun>& run, const model::Runtime& rt,
                            const std::string& command_id, const std::string& message_id,
                            const std::shared_ptr<LiveRun::Given>& given, const std::string& kind,
                            std::exception_ptr err);
  base::Duration memoryWait() const;
  api::QueueMessageResult holdMessage(const std::string& command_id, const std::string& payload,
                                      const api::QueueMessageRequest& req,
                                      const std::string& author);
  static std::shared_ptr<api::HeldMessage> packHeld(const model::Held& h);
  // One round of the loop; whether a message was waiting, or the round could not tell (then a
  // session's move may let one be typed).
  bool serveHeld();
  void typeHeld(const model::Held& h);

  const Needs needs_;
  Mentions& mentions_;
  Statuses& statuses_;
  Commands& cmds_;
  Holders& holders_;
  service::Conversation& conv_;
  std::mutex typingMu_;  // guards typing_
  std::map<std::string, Via> typing_;
  std::mutex hostWaitMu_;  // guards hostWaitHook_
  std::function<void(const std::string&)> hostWaitHook_;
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
