// The session service's conversation: what a run's observations make of the stored conversation.
// It applies each batch the pump hands over in one store transaction (tried again while the store
// itself fails, the run given up when it cannot be stored), dispatches each observation to its
// handler (turns, messages, the harness's conversation, context use, memory injections, joins,
// command answers, activity, warnings, settings, refusals, tools, folders, compactions, goals and
// subagents), and writes every host note through its one writer, with the builders of the notes
// observations call for and those of a run that fails (the end-reason notes, the sign-in note, the
// unreachable mark and its timer, the context-lost note). It also ends a run's conversation (its
// running turns failed, its open requests expired) and says what the cut turns were. Named for
// what it keeps: the conversation as stored, of which the live run's record is the working copy.
// The service owns one, which reaches the service through its core (core.h) and its sibling parts
// through Conversation::Needs.
//
// It keeps little state of its own beyond its test seam: the texts of each run's streamed
// messages that are ahead of the store (LiveTexts, by runtime, from the run's first batch until
// its reader ends), which readers of message rows take their text from (soFar). What else it
// remembers of a run lives in the run's LiveRun (under its `input` or its `stateMu`, as
// live_run.h says) and in the store. Held
// requests, the command catalogue and what went in with a turn's input are the requests',
// commands' and delivery parts', reached through their faces.
//
// What stays the service's, and why: the observation pump (live_run.cc) is the run engine's and
// hands each batch to apply. The launcher's events are the run engine's too (watch.cc): a
// process's exit is applied to its runtime row there, and `exited` (failures.cc) stays with it,
// calling endNotes here for the notes its end reason calls for. The launcher's error tail
// (Needs::ErrorTail) and the writer of a notice's message (Needs::Notice), which watch.cc keeps,
// stay beside them. Waiting for a process's exit is this part's (awaitExit): only a batch with a
// run-failed report waits on it, before its transaction.
//
// Lock order: the conversation's one lock, `textsMu_`, and each LiveTexts' own are leaves, taken
// briefly inside or outside a transaction. A batch takes the run's `input` (when
// the runtime has a live run), then a store transaction, retried with the `input` still held;
// inside it the handlers take the service's `runsMu_` (runOf), the diagnostics' lock (redact,
// note), a live run's `stateMu` and the requests' and commands' steps, each briefly and as a
// leaf. After the commit, still under the `input`, it stops a failed run at the launcher and
// releases it (`runsMu_`), and tells the session's watchers (the service's `histMu_`,
// `refs_.mu`, `stat_.mu`); naming takes `stopMu_` and the naming's `mu_` briefly, and it, tuning,
// learning and the turn mark run as tasks of their own. The unreachable timer's note takes the
// run's `input`, then a store transaction; a given-up run is marked failed in a store
// transaction with no lock held. The other calls run inside their caller's transaction and take
// only leaf locks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/module/session/harness/harness.h"
#include "app/module/session/launcher/launcher.h"
#include "app/module/session/model/model.h"
#include "app/module/session/service/core.h"
#include "app/module/session/service/host_note.h"
#include "app/module/session/service/live_run.h"
#include "app/module/session/service/live_texts.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/log.h"
#include "base/time.h"

namespace quav::session::diag {
class Diagnostics;
}  // namespace quav::session::diag

namespace quav::session::service {

class Commands;
class Delivery;
class Outages;
class Requests;
class Statuses;
class Tuning;
class Workspace;

class Conversation : private Part {
 public:
  // What the conversation takes of the rest of the service beyond its core (core.h). The
  // diagnostics and the parts are the service's and outlive it; the calls go back into the
  // service.
  // The settings it reads through the core: the launcher and its timeout, TurnEnded,
  // UnreachableAfter, and the refusal_model setting.
  struct Needs {
    // Each session's latest run: the network diagnostic settled at a turn's end, the version.
    diag::Diagnostics* Diags = nullptr;
    // The parts whose steps the observations take: held requests and readiness, the command
    // catalogue, and what went in with a turn's input.
    service::Requests* Requests = nullptr;
    service::Commands* Commands = nullptr;
    service::Delivery* Delivery = nullptr;
    // Told that a session's status changed.
    service::Statuses* Statuses = nullptr;
    // Gives a run the settings kept for the end of its turn (Tuning::kickTune).
    service::Tuning* Tuning = nullptr;
    // Marks the session's work place at a turn's start (Workspace::markTurn).
    service::Workspace* Workspace = nullptr;
    // Told of turns failed by outage, of turns that ended well and of every turn's end.
    service::Outages* Outages = nullptr;
    // Inside a write: a notice's message in the runtime's conversation (LauncherEvents::notice).
    std::function<void(store::Tx&, const std::string&, base::Time, const model::Runtime&)> Notice;
    // What the launcher saw of the run's process: its error output and whether it ended.
    std::function<std::optional<launcher::ErrorTail>(const std::string&)> ErrorTail;
    // Unfiles the runtime's live run and closes it.
    std::function<void(const std::string&)> Release;
    // Names the session after a turn, with the title the harness gave (may be empty).
    std::function<void(const std::string&, const std::string&)> NameAfterTurn;
  };
  using Batch = std::vector<harness::Observation>;

  Conversation(Core& core, Needs needs);
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;

  // ---- applying observations (conversation.cc) ----
  // Applies one batch of the run's observations in one transaction. False once the run was
  // given up because its batches could not be stored: its reader then stops.
  bool apply(const std::string& runtime_id, const Batch& batch);
  // Inside a write: one observation; whether it ended a turn. `text_only`, when given, is set to
  // whether the observation changed only the text of a message already stored.
  bool applyTo(store::Tx& tx, model::Runtime& rt, base::Time at, const harness::Observation& o,
               bool* text_only = nullptr);

  // ---- streamed texts ahead of the store (observe.cc) ----
  // When the run's reader is to store the texts it holds (writeTexts) if no batch comes first;
  // none when it holds none.
  std::optional<base::Time> textsDue(const std::string& runtime_id);
  // When the run's held text of the message the harness names `ext_id` is due by its pace; none
  // when none of it waits for the store.
  std::optional<base::Time> textDue(const std::string& runtime_id, std::string_view ext_id);
  // Stores the run's held texts that are due (all of them with `all`) in a write of their own.
  void writeTexts(const std::string& runtime_id, bool all);
  // Once the run's reader ends: stores every text held and forgets the run's texts.
  void endTexts(const std::string& runtime_id);
  // A message row as read: its text becomes the text so far when a run holds it ahead of the
  // store.
  void soFar(model::Message& m);
  // Inside a write: fails the runtime's running turns and expires its open requests; the turns.
  std::vector<model::Turn> endConversation(store::Tx& tx, base::Time at, const model::Runtime& rt);
  // Inside a write: the notes of the cut turns (stopped, or failed where no other note tells).
  void sayCut(store::Tx& tx, const std::shared_ptr<LiveRun>& run,
              const std::vector<model::Turn>& cut, base::Time at, const model::Runtime& rt);

  // ---- host notes (notes.cc) ----
  // Inside a write: the host's note in the runtime's conversation, as written; a note written
  // again under its key (or id) updates the earlier message in place.
  model::Message writeHost(store::Tx& tx, const model::Runtime& rt, base::Time at,
                           const HostNote& note);
  // Inside a write: the note that a new run's conversation replaced one whose turn was cut off.
  void cutOff(store::Tx& tx, const model::Runtime& rt, const std::string& replaced, base::Time at);

  // ---- run failures (failures.cc) ----
  // The host note the end reason calls for; clears the unreachable mark first.
  void endNotes(store::Tx& tx, const model::Runtime& rt, const std::shared_ptr<LiveRun>& run,
                model::EndReason reason, const std::string& turn, base::Time at);
  // The context-lost note, for a session that already held a conversation.
  void contextLost(store::Tx& tx, base::Time at, const model::Runtime& rt);
  // Whether the run-failed report is left for the process's exit to tell (kept in the run).
  bool leaveToExit(const model::Runtime& rt, const std::shared_ptr<LiveRun>& run,
                   const harness::Observation& failure);
  // Waits at most exitWait_ for the launcher to see the run's process end.
  void awaitExit(const std::string& runtime_id);
  // The sign-in note for "signed_out", "credentials" or (any other reason) "unreachable".
  HostNote signInNote(store::Tx& tx, const model::Runtime& rt, const std::shared_ptr<LiveRun>& run,
                      const std::string& reason);
  // Diagnostics and notes of an activity report, after its activity was set on the run.
  void activityNotes(store::Tx& tx, const model::Runtime& rt, const std::shared_ptr<LiveRun>& run,
                     base::Time at, const harness::Observation& o);
  // The harness's conversation id: another one than the run resumes means the context is lost.
  void continued(store::Tx& tx, const model::Runtime& rt, const std::shared_ptr<LiveRun>& run,
                 const std::string& conversation, base::Time at);

  // ---- compaction and goals (compaction.cc) ----
  // Stores a goal change (none: the goal was cleared) and its note; nothing for a missing
  // session, or for clearing a goal the session does not have.
  std::optional<model::Message> recordGoal(store::Tx& tx, const model::Runtime& rt, base::Time at,
                                           const std::optional<harness::Goal>& goal,
                                           const std::string& ext, const std::string& turn,
                                           bool goals_on);
  // The note of a compaction (outcome "running", "done", "nothing", "cancelled" or "failed").
  static HostNote compactionNote(const std::string& ext, const std::string& outcome, int64_t before,
                                 int64_t after, const std::string& error);

  // ---- the handlers of compaction, goals and subagents (compaction.cc) ----
  // Each runs inside an observation batch's transaction.
  void startCompaction(store::Tx& tx, const model::Runtime& rt, const std::shared_ptr<LiveRun>& run,
                       base::Time at, const std::string& turn_id, const harness::Observation& o);
  void compactionActivity(store::Tx& tx, const model::Runtime& rt,
                          const std::shared_ptr<LiveRun>& run, base::Time at,
                          const harness::Observation& o);
  void endCompaction(store::Tx& tx, const model::Runtime& rt, const std::shared_ptr<LiveRun>& run,
                     base::Time at, const harness::Observation& o);
  void turnCompaction(store::Tx& tx, const model::Runtime& rt, const std::shared_ptr<LiveRun>& run,
                      base::Time at, model::EndReason reason, const std::string& error);
  void applyGoal(store::Tx& tx, const model::Runtime& rt, const std::shared_ptr<LiveRun>& run,
                 base::Time at, const harness::Observation& o);
  void applySubagent(store::Tx& tx, const model::Runtime& rt, const std::shared_ptr<LiveRun>& run,
                     base::Time at, const harness::Observation& o);
  // The note of a goal (without its ext, which the caller sets).
  static HostNote goalNote(const model::Goal& goal);

  // ---- tool and task activity (activity.cc) ----
  void applyTool(store::Tx& tx, const model::Runtime& rt, const std::shared_ptr<LiveRun>& run,
                 base::Time at, const harness::Observation& o);

  // ---- host notes (notes.cc): pure builders ----
  static std::string oneLine(std::string_view text);
  // The offered slash commands as actions, at most 24.
  static std::vector<model::Action> offered(const std::vector<std::string>& texts);
  static HostNote commandNote(const harness::Observation& o);
  static HostNote warningNote(const harness::Observation& o);
  static HostNote refusalNote(const std::string& offer, const harness::Observation& o,
                              const model::Live& live);
  static HostNote stoppedNote(const std::string& turn, const StopCause& cause);
  static HostNote turnFailedNote(const std::string& tid, model::EndReason reason);

  // ---- test seams ----
  // Called inside the batch's transaction before each observation is applied (a throw there
  // fails the batch as a handler's failure would).
  void onApply(std::function<void(const harness::Observation&)> f) { applyHook_ = std::move(f); }
  // Called with each batch the run's observation pump hands over, before it is applied; handed
  // is the pump's call of it.
  void onBatch(std::function<void(const Batch&)> f) { batchHook_ = std::move(f); }
  void handed(const Batch& batch) const {
    if (batchHook_) batchHook_(batch);
  }

 private:
  // ---- applying observations (conversation.cc) ----
  // The stored turn (a tu_ id) of the runtime with the (translated) harness turn id; empty when
  // the id is empty or no such turn is stored.
  std::string storedTurnOf(store::Tx& tx, const model::Runtime& rt, const std::string& turn);
  // Fails and stops a run whose observations could not be stored after every try.
  void giveUp(const std::string& runtime_id, const std::shared_ptr<LiveRun>& run,
              const std::string& error);
  bool onTurnOpened(store::Tx& tx, model::Runtime& rt, const std::shared_ptr<LiveRun>& run,
                    base::Time at, const harness::Observation& o);
  bool onTurnEnd(store::Tx& tx, model::Runtime& rt, const std::shared_ptr<LiveRun>& run,
                 base::Time at, const harness::Observation& o);
  bool onRuntimeFailed(store::Tx& tx, model::Runtime& rt, const std::shared_ptr<LiveRun>& run,
                       base::Time at, const harness::Observation& o);
  void settleNetworkDiagnostic(const model::Runtime& rt, const std::shared_ptr<LiveRun>& run,
                               const std::string& text);
  void joinDropped(store::Tx& tx, const model::Runtime& rt, const std::shared_ptr<LiveRun>& run,
                   const std::string& join, base::Time at);
  // Binds a joined message to its turn, or remembers the turn for a join the run does not know.
  void joinTo(store::Tx& tx, const model::Runtime& rt, const std::shared_ptr<LiveRun>& run,
              const std::string& join, const std::string& tid, const std::string& turn,
              base::Time at);

  // ---- observation handlers: messages and run state (observe.cc) ----
  // Each runs inside the batch's transaction; a failure rolls the batch back.
  // onMessage: whether it went on with a message already stored (no new row).
  bool onMessage(store::Tx& tx, model::Runtime& rt, const std::shared_ptr<LiveRun>& run,
                 base::Time at, const harness::Observation& o);
  void onConversation(store::Tx& tx, model::Runtime& rt, const std::shared_ptr<LiveRun>& run,
                      base::Time at, const harness::Observation& o);
  void onConversationArchived(store::Tx& tx, model::Runtime& rt,
                              const std::shared_ptr<LiveRun>& run, base::Time at,
                              const harness::Observation& o);
  void onContext(store::Tx& tx, model::Runtime& rt, const std::shared_ptr<LiveRun>& run,
                 base::Time at, const harness::Observation& o);
  void onInjection(store::Tx& tx, model::Runtime& rt, const std::shared_ptr<LiveRun>& run,
                   base::Time at, const harness::Observation& o);
  void onJoined(store::Tx& tx, model::Runtime& rt, const std::shared_ptr<LiveRun>& run,
                base::Time at, const harness::Observation& o);
  void onCommandResult(store::Tx& tx, model::Runtime& rt, const std::shared_ptr<LiveRun>& run,
                       base::Time at, const harness::Observation& o);
  void onActivity(store::Tx& tx, model::Runtime& rt, const std::shared_ptr<LiveRun>& run,
                  base::Time at, const harness::Observation& o);
  void onWarning(store::Tx& tx, model::Runtime& rt, const std::shared_ptr<LiveRun>& run,
                 base::Time at, const harness::Observation& o);
  void onSettings(store::Tx& tx, model::Runtime& rt, const std::shared_ptr<LiveRun>& run,
                  base::Time at, const harness::Observation& o);
  void onRefusal(store::Tx& tx, model::Runtime& rt, const std::shared_ptr<LiveRun>& run,
                 base::Time at, const harness::Observation& o);
  void onTool(store::Tx& tx, model::Runtime& rt, const std::shared_ptr<LiveRun>& run, base::Time at,
              const harness::Observation& o);
  void onFolder(store::Tx& tx, model::Runtime& rt, const std::shared_ptr<LiveRun>& run,
                base::Time at, const harness::Observation& o);

  std::function<void(const harness::Observation&)> applyHook_;  // onApply
  std::function<void(const Batch&)> batchHook_;                 // onBatch
  // The runtime's texts; made when `make` and none are kept yet, else none.
  std::shared_ptr<LiveTexts> textsOf(const std::string& runtime_id, bool make);
  std::mutex textsMu_;                                       // guards texts_
  std::map<std::string, std::shared_ptr<LiveTexts>> texts_;  // by runtime id

  // ---- run failures and their notes (failures.cc) ----
  // The unreachable mark, set to `at` (and its timer armed) when it was clear.
  base::Time unreachableSince(const std::string& runtime_id, const std::shared_ptr<LiveRun>& run,
                              base::Time at);
  // The timer's work: the unreachable note for a run still unreachable since `since`.
  void stillUnreachable(const std::string& runtime_id, const std::shared_ptr<LiveRun>& run,
                        base::Time since);
  base::Duration unreachableAfter() const;
  // The model to offer after a safety refusal; empty when none.
  std::string refusalModel();
  const base::Duration exitWait_ = 500 * base::kMillisecond;

  const Needs needs_;
  diag::Diagnostics& diags_;
  Requests& requests_;
  Commands& cmds_;
  Delivery& delivery_;
  Statuses& statuses_;
  Tuning& tuning_;
  Workspace& ws_;
  Outages& outages_;
};

}  // namespace quav::session::service
