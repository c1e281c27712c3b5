// The session service: the one object through which the host keeps its sessions and starts,
// watches and stops their harness runs. Its run engine (run_engine.h) files every open harness
// run as a live run and pumps the run's observations into the stored conversation; its parts
// turn the launcher's events into runtime states, start and stop runs, and keep the rest; and at
// its construction it ends what an earlier host left live in the store. It keeps the sessions
// themselves and its loops. Each part reaches the service through one face, its core (core.h),
// and a sibling part or what only it takes of the service through its own Needs (built in
// service.cc).
//
// Lock order: a command id's claim, the per-session lock, `opening_`, a live run's `input`, a
// store transaction, the holders' `refs_.mu`, and inside a write that stops a run the runtime's
// input fence; a live run's `stateMu` after its `input`, briefly. The run engine's `runsMu_` and
// `fencesMu_`, and `histMu_`, `locksMu_` and `stopMu_` are leaves. The parts' places (each header
// says more): the delivery's core takes the claim, `input`, then a transaction; the imports'
// `importing_` comes after the claim and before a transaction; the reports' `up_.run` is held
// over an upload pass with none of the service's; the holders' `refs_.mu` is the one above; every
// other lock of a part is a leaf, and the conversation, tuning, commands, files, mentions, views,
// reads, hand-offs, folder trust and Agent names hold none (the naming's `mu_` is a leaf).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/module/session/dal/listing.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/harness/harness.h"
#include "app/module/session/launcher/launcher.h"
#include "app/module/session/model/model.h"
#include "app/module/session/service/agent_names.h"
#include "app/module/session/service/api_forms.h"
#include "app/module/session/service/archiving.h"
#include "app/module/session/service/command_part.h"
#include "app/module/session/service/conversation_part.h"
#include "app/module/session/service/core.h"
#include "app/module/session/service/delivery.h"
#include "app/module/session/service/device_calls.h"
#include "app/module/session/service/diag/diag.h"
#include "app/module/session/service/files_part.h"
#include "app/module/session/service/folder_trust.h"
#include "app/module/session/service/handoffs.h"
#include "app/module/session/service/harnesses/harnesses.h"
#include "app/module/session/service/idle_restart.h"
#include "app/module/session/service/imports.h"
#include "app/module/session/service/keys_texts.h"
#include "app/module/session/service/launcher_events.h"
#include "app/module/session/service/live_run.h"
#include "app/module/session/service/mentions.h"
#include "app/module/session/service/naming.h"
#include "app/module/session/service/opening.h"
#include "app/module/session/service/ops.h"
#include "app/module/session/service/options.h"
#include "app/module/session/service/outages.h"
#include "app/module/session/service/packing.h"
#include "app/module/session/service/reads.h"
#include "app/module/session/service/receipt/receipt.h"
#include "app/module/session/service/receipts.h"
#include "app/module/session/service/references.h"
#include "app/module/session/service/reports.h"
#include "app/module/session/service/requests.h"
#include "app/module/session/service/run_engine.h"
#include "app/module/session/service/sessions.h"
#include "app/module/session/service/starting.h"
#include "app/module/session/service/startup.h"
#include "app/module/session/service/statuses.h"
#include "app/module/session/service/stopping.h"
#include "app/module/session/service/tuning.h"
#include "app/module/session/service/updating.h"
#include "app/module/session/service/views.h"
#include "app/module/session/service/workspace.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/log.h"
#include "base/signal.h"
#include "base/tasks.h"
#include "base/time.h"

namespace quav::api {
struct CreateSessionRequest;
struct CreateSessionResult;
struct DeleteSessionRequest;
struct DeleteSessionResult;
struct GetSessionRequest;
struct GetSessionResult;
struct HostedAgent;
struct ListSessionsRequest;
struct ListSessionsResult;
struct OpenSessionRequest;
struct OpenSessionResult;
struct ReadSessionDiagnosticsRequest;
struct ReadSessionDiagnosticsResult;
struct Runtime;
struct SessionMoveRequest;
struct SessionMoveResult;
struct SessionReference;
struct SessionSummary;
struct SetSessionModeRequest;
struct SetSessionModeResult;
struct ShutdownSessionRequest;
struct ShutdownSessionResult;
struct StartSessionRequest;
struct StartSessionResult;
struct UpdateSessionRequest;
struct UpdateSessionResult;
}  // namespace quav::api

namespace quav::store {
class Store;
class Tx;
}  // namespace quav::store

namespace quav::session::service {

// The run of a session did not end within the wait of its end (UNAVAILABLE
// session.run_did_not_end_within carries it).
inline constexpr base::Sentinel ErrRunDidNotEnd{"session: the run did not end in time"};

// Its receipted writes go through its receipts (receipt::Commands, over hostcontract::Receipts),
// as its parts' do. It is its parts' core (core.h): each part reaches it through that face.
class Service final : private Core {
 public:
  // Builds the service, ends every runtime an earlier host left live (one commit) and starts its
  // work (startup.h) unless the options leave that to startup().Begin(). Throws "session: a
  // Launcher is required" without one, or the recovery's failure.
  static std::unique_ptr<Service> New(store::Store* st, Options opt);
  // Stop.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Ends the service: its scope, then waits for every task it owns and closes the runs still
  // filed. Writes nothing and stops no process. A second call returns at once.
  void Stop();
  // Returns once no observation pump, launcher-event watcher or tuning job runs, or after the
  // limit.
  void Drain(base::Duration limit);

  // The parts, each with its own header; their callers reach their operations here.
  Workspace& workspace() { return ws_; }      // folders, worktrees, clones, forks, pull requests
  Delivery& delivery() { return delivery_; }  // messages, host turns, interrupts, held messages
  Requests& requests() { return requests_; }  // held requests, their answers, approvals
  Reports& reports() { return reports_; }     // live reports, learning, notices, session ops
  Commands& commands() { return cmds_; }      // slash commands, the catalogue, compactions, goals
  Files& files() { return files_; }           // session files and attachments
  Mentions& mentions() { return mentions_; }  // what a message points at, the gateway's stamps
  Views& views() { return views_; }           // a session's activity, an Agent's, the MCP servers
  Conversation& conversation() { return conv_; }  // observations applied, host notes written
  Tuning& tuning() { return tuning_; }            // a change of settings carried into the live run
  AgentNames& agentNames() { return agents_; }    // renames carried over, Agents given
  Imports& imports() { return imports_; }     // the harness catalogue, profiles, past conversations
  Statuses& statuses() { return statuses_; }  // statuses, their log, long polls, waiting sessions
  Holders& holders() { return holders_; }     // who holds the sessions, linger, keep-alive starts
  Reads& reads() { return reads_; }        // messages and their long poll, turns, requests, usage
  Outages& outages() { return outages_; }  // harness outages, continuing the sessions stopped
  DeviceCalls& deviceCalls() { return calls_; }  // the other devices' calls, answered
  Handoffs& handoffs() { return handoffs_; }     // hand-off notes asked of a session's agent
  FolderTrust& folderTrust() { return trust_; }  // the old per-folder trust decisions
  Naming& naming() { return naming_; }           // sessions named after their harness's title
  Packing& packing() { return packing_; }        // runtimes as the API shows them
  IdleRestart& idleRestart() { return idle_; }   // a run ended and started again while idle
  LauncherEvents& launcherEvents() { return events_; }  // the launcher's events on runtime rows
  Stopping& stopping() { return stopping_; }            // busy runs settled, live runs stopped
  Starting& starting() { return starting_; }            // runtimes recorded, their runs launched
  Opening& openings() { return openings_; }      // sessions opened, runs ended and waited for
  Archiving& archiving() { return archiving_; }  // sessions archived, unarchived and deleted
  Startup& startup() { return startup_; }        // the service's work started
  RunEngine& runEngine() { return engine_; }     // live runs, their pumps, fences and shutdowns
  Sessions& sessions() { return sessions_; }     // sessions created, read and listed
  Updating& updating() { return updating_; }     // titles, launch preferences, Agents and modes set
  // Each session's latest run: its live line, its version, its network diagnostic.
  diag::Diagnostics& diagnostics() { return diags_; }

  // The session's change signal, closed by its next change.
  std::shared_ptr<base::Signal> changes(const std::string& session_id);
  // This service's life: clients that see another start id read every status again.
  const std::string& StartID() const override { return startID_; }

  // The core (core.h) as its parts reach it, and as the tests take its steps.
  // Whether the session has a live runtime waiting at its prompt.
  bool AtPrompt(const std::string& session_id) override;
  // The service's time now.
  base::Time now() override;
  // Inside a transaction: the session's row (refused as the API refuses an unknown session), and
  // its current runtime.
  model::Session load(store::Tx& tx, const std::string& id) override;
  std::optional<model::Runtime> current(store::Tx& tx, const model::Session& s) override;
  // The harness's adapter; none when the harness is unknown.
  std::shared_ptr<harness::Adapter> adapterOf(const std::string& harness) override;
  // The adapter of an entry the table listed.
  std::shared_ptr<harness::Adapter> adapterOf(const harness::Info& info) override;
  // Tells the session's watchers that its conversation changed.
  void notify(const std::string& session_id) override;
  void notifyText(const std::string& session_id) override;
  // The per-session lock, taken; the release it gives lets it go. Its record lives while
  // callers hold or wait for it: lockUsers counts them, lockedSessions the records.
  std::function<void()> lockSession(const std::string& session_id) override;
  int lockUsers(const std::string& session_id);
  size_t lockedSessions();
  // The run engine's live runs and input fences, as the core gives them.
  std::shared_ptr<LiveRun> runOf(const std::string& runtime_id) override {
    return engine_.runOf(runtime_id);
  }
  void inputAllowed(const std::string& runtime_id) override { engine_.inputAllowed(runtime_id); }
  void giveInput(const std::string& runtime_id, const std::function<void()>& action) override {
    engine_.giveInput(runtime_id, action);
  }
  // Whether the runtime waits, with no process, on its open folder-trust request; the request
  // goes to `request` when asked for.
  bool heldRequest(store::Tx& tx, const model::Runtime& rt,
                   model::Request* request = nullptr) override;
  // Holds the agent module's Agent references; the release it gives lets them go.
  std::function<void()> holdAgentReferences() override;

 private:
  // One per-session lock with the number of its holders and waiters.
  struct SessionLock {
    std::mutex mu;
    int users = 0;
  };
  Service(store::Store* st, Options opt);
  std::map<std::string, launcher::Leftover> endLeftovers();
  void recover(const std::map<std::string, launcher::Leftover>& leftovers);
  void hostCrashed(store::Tx& tx, const model::Runtime& rt,
                   const std::optional<launcher::Leftover>& leftover, base::Time at);
  // Closes the signal of the session's history (changes).
  void historyMoved(const std::string& session_id);

  // The core's shares of the service's own (core.h), its ids and what it asks of the harnesses,
  // the diagnostics and the upload.
  store::Store& store() override { return *st_; }
  const Options& options() override { return opt_; }
  const base::log::Logger& log() override { return log_; }
  const base::Context& scope() override { return ctx_; }
  base::TimeSource& clock() override { return *clock_; }
  base::Tasks& tasks() override { return tasks_; }
  receipt::Commands& receipts() override { return commands_; }
  const std::string& deviceID() override { return devc_; }
  std::mutex& opening() override { return opening_; }
  std::string newID(const std::string& prefix) override;
  base::Context launcherScope() const override;
  // Sets the run's live diagnostic line to the noted event's text.
  void note(const std::string& session_id, const std::string& runtime_id, std::string_view kind,
            std::string_view text, base::Time at) override;
  std::optional<harness::Info> info(const std::string& harness) override;
  std::string redact(const std::string& session_id, const std::string& runtime_id,
                     const std::string& text) override;
  void wakeUpload() override;
  api::SessionSummary summary(store::Tx& tx, const model::Session& s) override {
    return sessions_.summary(tx, s);
  }

  store::Store* const st_;
  Options opt_;
  base::TimeSource* clock_;
  base::log::Logger log_;
  std::string devc_;
  std::stop_source stop_;
  base::Context ctx_;
  Watchers watching_;
  base::Tasks tasks_;
  // Message delivery: the service as its core, and what else it needs (service.cc).
  Delivery::Needs deliveryNeeds();
  Delivery delivery_{*this, deliveryNeeds()};
  // The run engine, built before the parts that take its leave token.
  RunEngine::Needs runEngineNeeds();
  RunEngine engine_{*this, runEngineNeeds()};

  std::mutex histMu_;  // guards changed_
  std::map<std::string, std::shared_ptr<base::Signal>> changed_;
  std::string startID_;
  std::mutex locksMu_;  // guards sessionLocks_ (not the locks themselves)
  std::map<std::string, std::shared_ptr<SessionLock>> sessionLocks_;
  receipt::Commands commands_{st_, &ctx_};
  harnesses::Harnesses harnesses_;
  diag::Diagnostics diags_;
  // Taken by shutting down (and later by opening), after the per-session lock.
  std::mutex opening_;
  std::mutex stopMu_;  // guards stopped_
  bool stopped_ = false;

  // The other parts, each given the service as its core and what else it needs by its builder
  // (service.cc); the reports also take the service's own op actions.
  Workspace::Needs workspaceNeeds();
  Workspace ws_;
  Outages::Needs outagesNeeds();
  Outages outages_{*this, outagesNeeds()};
  Requests::Needs requestsNeeds();
  Requests requests_{*this, requestsNeeds()};
  Reports::Needs reportsNeeds();
  Reports reports_{*this, reportsNeeds(), OwnActions(this, *this)};
  Mentions::Needs mentionsNeeds();
  Mentions mentions_{*this, mentionsNeeds()};
  Files::Needs filesNeeds();
  Files files_{*this, filesNeeds()};
  Views::Needs viewsNeeds();
  Views views_{*this, viewsNeeds()};
  Commands::Needs commandsNeeds();
  Commands cmds_{*this, commandsNeeds()};
  Statuses::Needs statusesNeeds();
  Statuses statuses_{*this, statusesNeeds()};
  Holders::Needs holdersNeeds();
  Holders holders_{*this, holdersNeeds()};
  Conversation::Needs conversationNeeds();
  Conversation conv_{*this, conversationNeeds()};
  Tuning::Needs tuningNeeds();
  Tuning tuning_{*this, tuningNeeds()};
  AgentNames::Needs agentNamesNeeds();
  AgentNames agents_{*this, agentNamesNeeds()};
  Imports::Needs importsNeeds();
  Imports imports_{*this, importsNeeds()};
  Reads::Needs readsNeeds();
  Reads reads_{*this, readsNeeds()};
  DeviceCalls::Needs deviceCallsNeeds();
  DeviceCalls calls_{*this, deviceCallsNeeds()};
  Handoffs::Needs handoffsNeeds();
  Handoffs handoffs_{*this, handoffsNeeds()};
  FolderTrust::Needs folderTrustNeeds();
  FolderTrust trust_{*this, folderTrustNeeds()};
  Naming::Needs namingNeeds();
  Naming naming_{*this, namingNeeds()};
  Packing::Needs packingNeeds();
  Packing packing_{*this, packingNeeds()};
  IdleRestart::Needs idleRestartNeeds();
  IdleRestart idle_{*this, idleRestartNeeds()};
  LauncherEvents::Needs launcherEventsNeeds();
  LauncherEvents events_{*this, launcherEventsNeeds()};
  Stopping::Needs stoppingNeeds();
  Stopping stopping_{*this, stoppingNeeds()};
  Starting::Needs startingNeeds();
  Starting starting_{*this, startingNeeds()};
  Opening::Needs openingNeeds();
  Opening openings_{*this, openingNeeds()};
  Archiving::Needs archivingNeeds();
  Archiving archiving_{*this, archivingNeeds()};
  Updating::Needs updatingNeeds();
  Updating updating_{*this, updatingNeeds()};
  Sessions::Needs sessionsNeeds();
  Sessions sessions_{*this, sessionsNeeds()};
  Startup::Needs startupNeeds();
  Startup startup_{*this, startupNeeds()};
};

}  // namespace quav::session::service
