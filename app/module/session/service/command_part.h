// The session service's commands: the slash commands the host carries out itself (which texts
// are one, and the run of one as a write applied once per command id), the palette of a session's
// commands with the catalogue the harness's reports keep, the compactions asked for (a person's
// and the secretary's) and goal changes. The service owns one and gives it what it needs of the
// rest (Commands::Needs). The observations stay the service's: a commands report and a new
// version reach the catalogue through keepCommands and versionCommands, and the service itself
// records how a compaction ended and what the harness made of a goal.
//
// Lock order: the commands keep no lock of their own. What they take of the service's they take
// in its order (service.h): /clear and the start before a compaction take the per-session lock,
// then `opening_` (Needs::Opening), and start or end a run under both; a routed command runs with
// its command id's claim held by its caller (the delivery part); a person's compaction and a goal
// change go through the delivery core (delivery.h: the claim, a live run's `input`, a store
// transaction); the secretary's compaction takes the run's `input`, gives behind its input fence
// and records in a store transaction under it. A live run's `stateMu` is taken last (under the
// run's `input`, inside a store transaction, or with no lock held) and only for short reads and
// edits, with no other lock taken under it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/module/session/harness/harness.h"
#include "app/module/session/model/model.h"
#include "app/module/session/service/delivery.h"
#include "app/module/session/service/host_note.h"
#include "app/module/session/service/receipt/receipt.h"
#include "app/module/session/service/receipts.h"
#include "base/context.h"
#include "base/log.h"
#include "base/signal.h"
#include "base/time.h"
// GoalChanged holds a goal change's result itself; the other records come with it.
#include "server/api/model/session.h"

namespace quav::store {
class Store;
class Tx;
}  // namespace quav::store

namespace quav::session::service {

struct LiveRun;
struct Options;

class Commands : private ReceiptedWrites {
 public:
  // What the commands take of the rest of the service. The store, the options, the log, the
  // context, the receipts, the delivery part and `opening_` are the service's and outlive the
  // Commands; the calls go back into the service.
  struct Needs {
    store::Store* Store = nullptr;
    // The settings it reads (Adapters, Assist, GoalBudget).
    const Options* Opt = nullptr;
    base::log::Logger Log;
    // The service's context: it ends as the service stops.
    const base::Context* Scope = nullptr;
    // The receipts of the service's writes.
    receipt::Commands* Receipts = nullptr;
    // The delivery part, whose core gives a compaction or a goal change to a run once.
    service::Delivery* Delivery = nullptr;
    // Taken by opening, shutting down and restarting, after the per-session lock.
    std::mutex* Opening = nullptr;
    // The service's time now.
    std::function<base::Time()> Now;
    // The session's row (refused as the API refuses an unknown session) and its current runtime.
    std::function<model::Session(store::Tx&, const std::string&)> Load;
    std::function<std::optional<model::Runtime>(store::Tx&, const model::Session&)> Current;
    // The harness's entry in the table, and its adapter; none when the harness is unknown.
    std::function<std::optional<harness::Info>(const std::string&)> Info;
    std::function<std::shared_ptr<harness::Adapter>(const std::string&)> AdapterOf;
    // The live run of the runtime, none when it has none.
    std::function<std::shared_ptr<LiveRun>(const std::string&)> RunOf;
    // The context the launcher's calls run in.
    std::function<base::Context()> LauncherScope;
    // Tells the session's watchers that its conversation changed.
    std::function<void(const std::string&)> Notify;
    // The signal of the next change of any session.
    std::function<std::shared_ptr<base::Signal>()> Changed;
    // Inside a write: the host's note in the runtime's conversation, as written.
    std::function<model::Message(store::Tx&, const model::Runtime&, base::Time, const HostNote&)>
        WriteHost;
    // Makes sure the session has a run for a message.
    std::function<void(const std::string&)> EnsureMessageRun;
    // The per-session lock, taken; the release it gives lets it go.
    std::function<std::function<void()>(const std::string&)> LockSession;
    // Starts a run (Service::startAs: the request, the receipt service, resume, unarchive) and
    // ends the live one (Service::endRun: session, command id, receipt service, restart); both
    // with the per-session lock and `opening_` held.
    std::function<void(const api::StartSessionRequest&, const std::string&, bool, bool)> StartAs;
    std::function<void(const std::string&, const std::string&, const std::string&, bool)> EndRun;
    // Inside a read: whether the session's next run can resume its conversation, and whether the
    // runtime waits on its open folder-trust request.
    std::function<bool(store::Tx&, const model::Session&)> CanResume;
    std::function<bool(store::Tx&, const model::Runtime&)> HeldRequest;
    // Throws the refusal of a host that is leaving.
    std::function<void()> HostLeaving;
    // Throws unless the runtime takes input now; gives input behind its input fence.
    std::function<void(const std::string&)> InputAllowed;
    std::function<void(const std::string&, const std::function<void()>&)> GiveInput;
    // A settings update under the receipt service (Service::updateAs: the request, the receipt
    // service, whether it names the session).
    std::function<api::UpdateSessionResult(const api::UpdateSessionRequest&, const std::string&,
                                           bool)>
        UpdateAs;
    // The live run that can take the settings now, none otherwise (Tuning::tunable), and
    // whether the session's live run waits at its prompt.
    std::function<std::shared_ptr<LiveRun>(const std::string&, const std::string&,
                                           const std::string&, const std::string&,
                                           std::optional<uint64_t>)>
        Tunable;
    std::function<bool(const std::string&)> AtPrompt;
    // The profile a run of the harness starts with (Service::runProfile); throws when none fits.
    std::function<std::optional<harness::Profile>(
        const std::string&, const std::optional<harness::Assist>&, const model::Session&)>
        RunProfile;
    // Forks the session (the service's Fork).
    std::function<api::ForkSessionResult(const api::ForkSessionRequest&)> Fork;
    // The note of a compaction: key, outcome, tokens before and after, error.
    std::function<HostNote(const std::string&, const std::string&, int64_t, int64_t,
                           const std::string&)>
        CompactionNote;
    // Inside a write: stores a goal change and its note (Service::recordGoal).
    std::function<std::optional<model::Message>(store::Tx&, const model::Runtime&, base::Time,
                                                const std::optional<harness::Goal>&,
                                                const std::string&, const std::string&, bool)>
        RecordGoal;
  };

  explicit Commands(Needs needs);
  Commands(const Commands&) = delete;
  Commands& operator=(const Commands&) = delete;

  // ---- host-routed commands of a message (slash.cc) ----
  // The answer to a slash command the host carries out itself (routeOf, then sendCommand), none
  // for one the harness takes.
  std::optional<api::SendMessageResult> hostCommand(const std::string& command_id,
                                                    const api::SendMessageRequest& req,
                                                    const std::string& payload);
  // A host command as routed: its canonical name, its argument (trimmed) and what routing read.
  struct SlashRoute {
    std::string name, rest;
    model::Session se;
    harness::Info info;
    std::shared_ptr<harness::Adapter> adapter;
  };
  // The route of a host command; none for any other text, and whenever routing fails.
  std::optional<SlashRoute> routeOf(const std::string& session_id, const std::string& text);

  // ---- the command catalogue (commands.cc) ----
  api::ListSessionCommandsResult ListCommands(const api::ListSessionCommandsRequest& req);
  // A commands report: the list kept on the run (an empty report too) and written into the
  // stored catalogue under the run's key with the version the run knows, which may be empty.
  void keepCommands(store::Tx& tx, const std::shared_ptr<LiveRun>& run,
                    const std::vector<harness::Command>& commands, base::Time at);
  // A new version reported after the commands: the catalogue written again under it.
  void versionCommands(store::Tx& tx, const std::shared_ptr<LiveRun>& run,
                       const std::string& version, base::Time at);
  // A copy of the run's reported commands; none without a run or before its first report.
  static std::optional<std::vector<harness::Command>> runCommands(
      const std::shared_ptr<LiveRun>& run);

  // ---- compaction and goal changes (compact.cc, goal.cc) ----
  api::CompactSessionResult CompactSession(const api::CompactSessionRequest& req);
  api::UpdateSessionGoalResult UpdateGoal(const api::UpdateSessionGoalRequest& req);
  // Compacts a live session at its prompt at once, with no instructions, receipt or note of its
  // own (the secretary's own session).
  void Compact(const std::string& session_id);
  // CompactSession in the receipt module.
  api::CompactSessionResult compact(const api::CompactSessionRequest& req,
                                    const std::string& module);
  // A goal change in the receipt module, and the goal note it wrote (none when it wrote none or
  // replayed).
  struct GoalChanged {
    api::UpdateSessionGoalResult result;
    std::optional<model::Message> note;
  };
  GoalChanged updateGoal(const api::UpdateSessionGoalRequest& req, const std::string& module);

 private:
  // ---- host-routed slash commands (slash.cc, slash_handlers.cc) ----
  // What a command answers with: run inside the command's write transaction, it writes or finds
  // the reply message. Built before the write; every check and harness call happens before.
  using ReplyStep = std::function<model::Message(store::Tx&)>;
  // Runs a routed command once per command id (the caller holds its claim).
  api::SendMessageResult sendCommand(const std::string& command_id,
                                     const api::SendMessageRequest& req, const std::string& payload,
                                     const SlashRoute& route);
  ReplyStep noteReply(const std::string& session_id, base::Time at, HostNote note);
  ReplyStep byExt(const std::string& session_id, const std::string& ext, base::Time at,
                  HostNote note);
  ReplyStep slashSetting(const std::string& command_id, const std::string& ext, bool never_ran,
                         base::Time at, const SlashRoute& r);
  ReplyStep pickerReply(const std::string& ext, base::Time at, const SlashRoute& r);
  bool modelOffered(const std::string& model, const SlashRoute& r);
  ReplyStep slashClear(const std::string& command_id, base::Time at, const SlashRoute& r);
  ReplyStep slashRename(const std::string& ext, base::Time at, const SlashRoute& r);
  ReplyStep slashFork(const std::string& command_id, const std::string& ext, base::Time at,
                      const SlashRoute& r);
  ReplyStep slashCompact(const std::string& command_id, const SlashRoute& r);
  ReplyStep slashGoal(const std::string& command_id, const std::string& ext, base::Time at,
                      const SlashRoute& r);

  // ---- the command catalogue (commands.cc) ----
  // Writes the run's reported commands into the stored catalogue under the run's key.
  void putCatalog(store::Tx& tx, const std::shared_ptr<LiveRun>& run, const std::string& version,
                  base::Time at);
  // Whether a host command enabled for these features shadows the harness's command.
  static bool isHost(const harness::Command& c, const harness::Features& f);
  // Whether the harness's own settings turned its hooks off for the folder (2 s at most).
  bool hooksOff(const std::shared_ptr<harness::Adapter>& adapter, const std::string& folder,
                const harness::Info& info);
  // Whether the run's harness configuration turned goals off, probed once (2 s at most).
  bool goalsOff(const std::shared_ptr<LiveRun>& run);
  static void setGoalsOff(const std::shared_ptr<LiveRun>& run, bool off);

  // ---- compaction and goal changes (compact.cc, goal.cc) ----
  // Starts the session (resuming when it can) and waits until its agent is at its prompt.
  void startToCompact(const std::string& command_id, const std::string& module,
                      const model::Session& s);

  // What the service gives (Needs), under the names its code knows them by.
  base::Time now() { return needs_.Now(); }
  model::Session load(store::Tx& tx, const std::string& id) { return needs_.Load(tx, id); }
  std::optional<model::Runtime> current(store::Tx& tx, const model::Session& s) {
    return needs_.Current(tx, s);
  }
  std::optional<harness::Info> info(const std::string& harness) { return needs_.Info(harness); }
  std::shared_ptr<harness::Adapter> adapterOf(const std::string& harness) {
    return needs_.AdapterOf(harness);
  }
  std::shared_ptr<LiveRun> runOf(const std::string& runtime_id) { return needs_.RunOf(runtime_id); }
  base::Context launcherScope() { return needs_.LauncherScope(); }
  void notify(const std::string& session_id) { needs_.Notify(session_id); }
  std::shared_ptr<base::Signal> Changed() { return needs_.Changed(); }
  model::Message writeHost(store::Tx& tx, const model::Runtime& rt, base::Time at,
                           const HostNote& note) {
    return needs_.WriteHost(tx, rt, at, note);
  }
  void ensureMessageRun(const std::string& session_id) { needs_.EnsureMessageRun(session_id); }
  std::function<void()> lockSession(const std::string& session_id) {
    return needs_.LockSession(session_id);
  }
  void startAs(const api::StartSessionRequest& req, const std::string& service, bool resume,
               bool unarchive) {
    needs_.StartAs(req, service, resume, unarchive);
  }
  void endRun(const std::string& session_id, const std::string& command_id,
              const std::string& service, bool restart) {
    needs_.EndRun(session_id, command_id, service, restart);
  }
  bool canResume(store::Tx& tx, const model::Session& s) { return needs_.CanResume(tx, s); }
  bool heldRequest(store::Tx& tx, const model::Runtime& rt) { return needs_.HeldRequest(tx, rt); }
  void hostLeaving() { needs_.HostLeaving(); }  // throws
  void inputAllowed(const std::string& runtime_id) { needs_.InputAllowed(runtime_id); }
  void giveInput(const std::string& runtime_id, const std::function<void()>& action) {
    needs_.GiveInput(runtime_id, action);
  }
  api::UpdateSessionResult updateAs(const api::UpdateSessionRequest& req,
                                    const std::string& service, bool naming) {
    return needs_.UpdateAs(req, service, naming);
  }
  std::shared_ptr<LiveRun> tunable(const std::string& session_id, const std::string& model,
                                   const std::string& effort, const std::string& mode,
                                   std::optional<uint64_t> expected) {
    return needs_.Tunable(session_id, model, effort, mode, expected);
  }
  bool AtPrompt(const std::string& session_id) { return needs_.AtPrompt(session_id); }
  std::optional<harness::Profile> runProfile(const std::string& harness,
                                             const std::optional<harness::Assist>& assist,
                                             const model::Session& s) {
    return needs_.RunProfile(harness, assist, s);
  }
  api::ForkSessionResult Fork(const api::ForkSessionRequest& req) { return needs_.Fork(req); }
  HostNote compactionNote(const std::string& ext, const std::string& outcome, int64_t before,
                          int64_t after, const std::string& error) {
    return needs_.CompactionNote(ext, outcome, before, after, error);
  }
  std::optional<model::Message> recordGoal(store::Tx& tx, const model::Runtime& rt, base::Time at,
                                           const std::optional<harness::Goal>& goal,
                                           const std::string& ext, const std::string& turn,
                                           bool goals_on) {
    return needs_.RecordGoal(tx, rt, at, goal, ext, turn, goals_on);
  }

  const Needs needs_;
  store::Store* const st_;
  const Options& opt_;
  const base::log::Logger& log_;
  const base::Context& ctx_;
  receipt::Commands& commands_;
  Delivery& delivery_;
  std::mutex& opening_;
};

}  // namespace quav::session::service
