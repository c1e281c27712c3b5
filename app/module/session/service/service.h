// The session service's run engine: the one object through which the host starts, watches and
// stops the harness runs of its sessions. It files every open harness run as a live run, pumps
// the run's observations into the stored conversation in batches, turns the launcher's events
// into runtime states, stops runs with a stop intent, and at its construction ends what an
// earlier host left live in the store. It keeps the sessions themselves, opening and idle
// restart, and its loops; the parts it owns keep the rest. Each part reaches the service through
// one face, its core (core.h), and a sibling part or what only it takes of the service through
// its own Needs (built in service.cc).
//
// Lock order: a command id's claim, the per-session lock, `opening_`, a live run's `input`, a
// store transaction, the holders' `refs_.mu`, and inside a write that stops a run the runtime's
// input fence; a live run's `stateMu` after its `input`, briefly. `runsMu_`, `fencesMu_`,
// `histMu_`, `locksMu_` and `stopMu_` are leaves. The parts' places (each header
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

// How CreateAs makes a session beyond what the API request says: whose it is, where it runs,
// what it forks and what it is stored with. The zero Spec is a person's session as the request
// asks (Create); the host's own callers, forks and clones fill in the rest.
struct Spec {
  // What a host's own session is for ("secretary"); empty for a person's session. A host's own
  // session runs as no Agent, in Workdir with Harness; a person's takes both from its Agent.
  std::string Purpose;
  std::string Workdir;  // the folder of a host's own session
  std::string Harness;  // the harness of a host's own session
  // An Agent the caller already resolved; used only without the Agents option.
  std::shared_ptr<api::HostedAgent> Agent;
  std::string ID;  // the session id to use; empty for a new one
  // Stored on the session as given, never checked here.
  std::string SubjectID, ProjectID, CreatedBy;
  // The session to fork: its conversation is copied, and without a folder in the request the
  // fork works where it does (in a worktree of its own made from the parent's when it has one).
  std::string ForkOf;
  // The automation and the flow step the session was made for; stored as given.
  std::string Automation;
  std::optional<model::FlowStep> FlowStep;
  // A clone fetched for the session, which gets a worktree of it of its own; refused with a
  // Purpose, a ForkOf, a folder in the request or a carried worktree.
  std::optional<CloneReady> Clone;
};

// The run of a session did not end within the wait of its end (UNAVAILABLE
// session.run_did_not_end_within carries it).
inline constexpr base::Sentinel ErrRunDidNotEnd{"session: the run did not end in time"};

// Who a runtime id's current session is and whether its runtime is live (RuntimeAvailability).
struct Availability {
  bool live = false;
  bool stopped = false;
};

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
  Opening& openings() { return openings_; }      // sessions opened, runs ended and waited for
  Archiving& archiving() { return archiving_; }  // sessions archived, unarchived and deleted
  Startup& startup() { return startup_; }        // the service's work started
  Updating& updating() { return updating_; }     // titles, launch preferences, Agents and modes set
  // Each session's latest run: its live line, its version, its network diagnostic.
  diag::Diagnostics& diagnostics() { return diags_; }

  // ---- the run engine ----
  // StartSession: a new runtime for an ACTIVE session, idempotent by command id.
  api::StartSessionResult Start(const api::StartSessionRequest& req);
  // ShutdownSession: marks the live runtime stopped and asks the launcher to end it.
  api::ShutdownSessionResult Shutdown(const api::ShutdownSessionRequest& req);
  // The host is leaving: refuse starts, settle every live run and mark it stopped "host_exit".
  void HostStopping();
  // The live runtimes of the person's sessions.
  int64_t LiveRuntimes();
  // Stored messages beyond what the upload landed (session id -> acknowledged sequence).
  int64_t Unsent(const std::map<std::string, int64_t>& acked);
  // Whether the runtime exists and is STARTING or READY.
  bool RuntimeLive(const std::string& runtime_id);
  // Whether the session's current runtime is live, and (only then) stopped.
  Availability RuntimeAvailability(const std::string& session_id);
  // The session's change signal, closed by its next change.
  std::shared_ptr<base::Signal> changes(const std::string& session_id);
  // This service's life: clients that see another start id read every status again.
  const std::string& StartID() const override { return startID_; }
  api::ReadSessionDiagnosticsResult ReadDiagnostics(const api::ReadSessionDiagnosticsRequest& req);

  // ---- the sessions: creating, reading, listing ----
  api::CreateSessionResult Create(const api::CreateSessionRequest& req);
  // With the id the account server chose (spec.ID, refused unless "se_" and 32 hex digits).
  api::CreateSessionResult CreateWith(const api::CreateSessionRequest& req, const Spec& spec);
  api::CreateSessionResult CreateAs(const api::CreateSessionRequest& req, const Spec& spec);
  // The cleaned absolute folder, which must exist and be a folder.
  std::string CheckWorkdir(const std::string& path);
  api::GetSessionResult Get(const api::GetSessionRequest& req);
  // The person's sessions, never the host's own.
  api::ListSessionsResult List(const api::ListSessionsRequest& req);
  // The sessions of one host purpose; only cursor, limit and state of the request count.
  api::ListSessionsResult ListPurpose(const std::string& purpose,
                                      const api::ListSessionsRequest& req);
  // The sessions automations made, whatever their purpose; only cursor, limit and state count.
  api::ListSessionsResult ListAutomated(const api::ListSessionsRequest& req);
  // The session's purpose: empty for a person's session, "secretary" for the secretary's.
  std::string Purpose(const std::string& session_id);
  // Drops the acknowledged logs of the sessions idle for longer than the age, one commit per
  // session; the rows dropped. A failing commit ends the pass with its error.
  int64_t DropAcknowledgedLogs(base::Duration age, const std::map<std::string, dal::Acked>& acked);

  // Whether the session has a live runtime waiting at its prompt.
  bool AtPrompt(const std::string& session_id) override;

  // ---- the run engine's steps: what the parts reach through the core, and their Needs ----
  // The service's time now.
  base::Time now() override;
  // Inside a transaction: the session's row (refused as the API refuses an unknown session), and
  // its current runtime.
  model::Session load(store::Tx& tx, const std::string& id) override;
  std::optional<model::Runtime> current(store::Tx& tx, const model::Session& s) override;
  // The harness's adapter; none when the harness is unknown.
  std::shared_ptr<harness::Adapter> adapterOf(const std::string& harness) override;
  // The adapter of an entry the table listed.
  std::shared_ptr<harness::Adapter> adapterOf(const harness::Info& info);
  // Tells the session's watchers that its conversation changed.
  void notify(const std::string& session_id) override;
  void notifyText(const std::string& session_id) override;
  // Closes the signal of the session's history (changes).
  void historyMoved(const std::string& session_id);
  // The per-session lock, taken; the release it gives lets it go. Its record lives while
  // callers hold or wait for it: lockUsers counts them, lockedSessions the records.
  std::function<void()> lockSession(const std::string& session_id) override;
  int lockUsers(const std::string& session_id);
  size_t lockedSessions();
  // The live run filed for the runtime, none when none is; adopt files one and starts its
  // observation pump; filedRuns counts them.
  std::shared_ptr<LiveRun> runOf(const std::string& runtime_id) override;
  void adopt(const std::string& runtime_id, std::shared_ptr<LiveRun> run);
  size_t filedRuns();
  // Files a run for runOf to find, without its pump; unfile takes it out again while it is still
  // the one filed for the runtime. pumpRun starts the pump of a run filed so.
  void file(const std::string& runtime_id, std::shared_ptr<LiveRun> run);
  void unfile(const std::string& runtime_id, const std::shared_ptr<LiveRun>& run);
  void pumpRun(std::shared_ptr<LiveRun> run);
  // The runtime's input fence (live_run.h), made on first use. inputAllowed throws unless the
  // runtime is live and neither stopped nor closing; giveInput runs an action behind the fence
  // unless it is stopped or closing, giveClosing unless it is stopped; markClosing sets or
  // clears its closing mark.
  std::shared_ptr<InputFence> inputFence(const std::string& runtime_id);
  void inputAllowed(const std::string& runtime_id) override;
  void giveInput(const std::string& runtime_id, const std::function<void()>& action) override;
  void giveClosing(const std::string& runtime_id, const std::function<void()>& action);
  void markClosing(const std::string& runtime_id, bool closing);
  // Inside a write: the process's exit applied to the runtime row, with the notes its end
  // reason calls for.
  void exited(store::Tx& tx, model::Runtime& rt, const std::optional<launcher::ErrorTail>& tail,
              base::Time at, const model::Session& s);
  // Whether the runtime waits, with no process, on its open folder-trust request; the request
  // goes to `request` when asked for.
  bool heldRequest(store::Tx& tx, const model::Runtime& rt,
                   model::Request* request = nullptr) override;
  // Shutdown under the receipt service. With settings_change the shutdown is a restart for new
  // settings: it needs the agent idle at its prompt instead of interrupting it.
  api::ShutdownSessionResult shutdown(const api::ShutdownSessionRequest& req,
                                      const std::string& service, bool settings_change = false);
  // Inside a read: how the session's next run starts on the conversation it was forked from;
  // none when it goes on from its own.
  std::optional<harness::Fork> forkStart(store::Tx& tx,
                                         const std::shared_ptr<harness::Adapter>& adapter,
                                         const model::Session& s);
  // Holds the agent module's Agent references; the release it gives lets them go.
  std::function<void()> holdAgentReferences() override;
  // The wakes of the upload loop asked for so far.
  int64_t uploadWakes() { return reports_.uploadWakes(); }

 private:
  friend class LineChannel;
  friend class ServiceActions;

  // One per-session lock with the number of its holders and waiters.
  struct SessionLock {
    std::mutex mu;
    int users = 0;
  };
  // What a start's write hands back to its outer steps.
  struct Launched {
    std::shared_ptr<LiveRun> run;
    std::optional<model::Runtime> runtime;  // set once the launcher accepted the start
    // Raised once the start's write has landed and its run's pump started, or the start gave up:
    // its watcher, started with the launch, applies the run's later events from then on.
    std::shared_ptr<base::Signal> settled;
    // The run is filed for runOf: done inside the start's write, so that whoever reads the
    // runtime as the write left it finds the run; undone by abandon.
    bool filed = false;
  };
  struct LaunchInputs {
    std::shared_ptr<harness::Adapter> adapter;
    std::string conversation;
    std::string program;
    std::vector<std::string> args;
    harness::StringMap env;
    bool resume = false;
    bool unarchive = false;
    bool trusted = false;
    std::optional<harness::Assist> assist;
    std::string mode;
    std::optional<harness::Fork> fork;
  };

  Service(store::Store* st, Options opt);
  std::map<std::string, launcher::Leftover> endLeftovers();
  void recover(const std::map<std::string, launcher::Leftover>& leftovers);
  void hostCrashed(store::Tx& tx, const model::Runtime& rt,
                   const std::optional<launcher::Leftover>& leftover, base::Time at);

  // ---- shared: what the core gives of the service's own ----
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
  std::exception_ptr noLiveRuntime(const std::optional<model::Runtime>& rt);
  void hostLeaving();  // throws
  // Sets the run's live diagnostic line to the noted event's text.
  void note(const std::string& session_id, const std::string& runtime_id, std::string_view kind,
            std::string_view text, base::Time at) override;
  void sessionFolderThere(const model::Session& s);
  std::optional<harness::Info> info(const std::string& harness) override;
  std::string redact(const std::string& session_id, const std::string& runtime_id,
                     const std::string& text) override;
  void wakeUpload() override;

  // ---- live runs ----
  std::string runMode(const std::shared_ptr<harness::Adapter>& adapter,
                      const std::vector<std::string>& args, bool args_failed,
                      const std::optional<harness::Assist>& assist, const model::Session& s);
  std::optional<harness::Profile> runProfile(const std::string& harness,
                                             const std::optional<harness::Assist>& assist,
                                             const model::Session& s);
  std::shared_ptr<LiveRun> openRun(const LaunchInputs& in, const launcher::StartSpec& spec,
                                   const model::Session& s);
  void pump(std::stop_token stop, std::shared_ptr<LiveRun> run);
  void finish(const std::string& runtime_id);
  void release(const std::string& runtime_id);
  bool isClosing(const std::string& runtime_id);

  // ---- starting ----
  api::StartSessionResult startAs(const api::StartSessionRequest& req, const std::string& service,
                                  bool resume, bool unarchive);
  // The opened run is handed back in `out` also when the launch then fails, so that the caller
  // closes it.
  void launch(store::Tx& tx, const LaunchInputs& in, base::Time at, const model::Session& s,
              const model::Runtime& rt, Launched& out);
  // A launch whose write did not land (or runs again): its run unfiled and closed, its process
  // stopped, its watcher let go; `out` is left empty.
  void abandon(Launched& out);

  // ---- creating, listing, updating, archiving, deleting; whether a run's folder is trusted ----
  bool trusts(const model::Session& s);
  std::shared_ptr<api::HostedAgent> agentNamed(const std::string& name);
  std::string cleanWorkdir(const std::string& path);
  bool isFolder(const std::string& path);
  std::string home();
  api::ListSessionsResult list(const api::ListSessionsRequest& req, const dal::Filter& filter);
  api::SessionSummary summary(store::Tx& tx, const model::Session& s) override;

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
  std::atomic<bool> leaving_{false};
  std::stop_source leave_;  // stopped by HostStopping: the hand-off asks stop waiting

  std::mutex runsMu_;  // guards runs_
  std::map<std::string, std::shared_ptr<LiveRun>> runs_;
  std::mutex fencesMu_;  // guards fences_
  std::map<std::string, std::shared_ptr<InputFence>> fences_;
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
  Reports reports_{*this, reportsNeeds(), OwnActions(this)};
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
  Opening::Needs openingNeeds();
  Opening openings_{*this, openingNeeds()};
  Archiving::Needs archivingNeeds();
  Archiving archiving_{*this, archivingNeeds()};
  Updating::Needs updatingNeeds();
  Updating updating_{*this, updatingNeeds()};
  Startup::Needs startupNeeds();
  Startup startup_{*this, startupNeeds()};
};

}  // namespace quav::session::service
