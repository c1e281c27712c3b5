/*
 * Builds the session service from its parts and gives them one shared core: store, clock, log,
 * stop token, cancellable context and per-session locks. The Needs builders hand a part pointers
 * to its siblings, or lambdas that call into them, so parts that need each other can live in one
 * object. New applies agent renames, ends processes an earlier host left, closes their stored
 * runtimes, and only then may begin startup work. Stop cancels the context first, then cuts
 * subscriptions, waits for the watchers and closes the runs. The Gate, Watchers and LiveRun
 * methods at the end are the small synchronized pieces that runs and waiters share.
 */
#include "app/module/session/service/service.h"

#include <sys/stat.h>

#include <set>
#include <string>
#include <utility>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/session/dal/message.h"
#include "app/module/session/dal/request.h"
#include "app/module/session/dal/runtime.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/dal/turn.h"
#include "app/module/session/service/ops.h"
#include "app/port/server.h"
#include "base/random.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/session.h"

namespace quav::session::service {

namespace {

// Stands in when Options gives a zero or negative LauncherTimeout.
constexpr base::Duration kDefaultLauncherTimeout = 10 * base::kSecond;

// What the end of a cut turn closes, as the harness closes an interrupted turn's: each message
// still streaming given once more as final with the text it has, and each tool line still
// running reported stopped; applied as the run's observations are. Nothing else of the turn.
std::vector<harness::Observation> Closing(store::Tx& tx, const model::Runtime& rt,
                                          const model::Turn& turn) {
  // The ids are gathered first, so that MessageByID does not run on tx while this query is still
  // stepping. The query is wider than needed, taking tool lines whatever their state; the loop
  // below narrows it.
  std::vector<std::string> ids;
  tx.Query(
      "SELECT id FROM session_message WHERE turn_id = ? AND (final = 0 OR host_kind = 'tool') "
      "ORDER BY seq",
      {turn.ID}, [&](const store::Row& row) { ids.push_back(row.Text(0)); });
  std::vector<harness::Observation> out;
  for (const std::string& id : ids) {
    std::optional<model::Message> m = dal::MessageByID(tx, id);
    // An observation names a message by its ExtID, so one without it cannot be addressed. A
    // message of another runtime is not this run's to close.
    if (!m || m->RuntimeID != rt.ID || m->ExtID.empty()) continue;
    harness::Observation o;
    o.TurnID = turn.ExtID;
    if (m->Author == model::Author::kHost) {
      // Only a tool line whose ExtID matches its HostRef is taken: for HostRef "t1" that is
      // "obs:tool:t1". Other lines the host wrote are passed over.
      if (m->HostKind != "tool" || m->HostRef.empty() || m->ExtID != "obs:tool:" + m->HostRef) {
        continue;
      }
      // Args that give no value count as an empty map, so the status is missing and the tool is
      // treated as still running.
      const std::map<std::string, std::string> args =
          m->Args().value_or(std::map<std::string, std::string>{});
      auto status = args.find("status");
      // A missing or empty status and "running" all mean open. Any other status is an end already
      // reported, which "stopped" must not overwrite.
      if (status != args.end() && !status->second.empty() && status->second != "running") continue;
      harness::Tool tool;
      tool.ID = m->HostRef;
      tool.Status = "stopped";
      o.Kind = harness::KindTool;
      o.Tool = std::move(tool);
    } else if (!m->Final) {
      o.Kind = harness::KindMessage;
      o.MessageID = m->ExtID;
      // Host lines were handled above, so whatever is not a person's here is given as the agent's.
      o.Author = m->Author == model::Author::kPerson ? harness::AuthorPerson : harness::AuthorAgent;
      o.Text = m->Text;
      o.Final = true;
    } else {
      continue;
    }
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace

// Returns a service whose store is already recovered, or throws. A missing Launcher is refused
// before anything is built; a failure in the renames or the recovery reaches the caller after the
// half-started service is torn down.
std::unique_ptr<Service> Service::New(store::Store* st, Options opt) {
  if (opt.Launcher == nullptr) throw base::Error("session: a Launcher is required");
  std::unique_ptr<Service> s(new Service(st, std::move(opt)));
  try {
    // Sessions carry the current names of their Agents before anything reads them.
    s->agents_.drainAgentRenames(s->ctx_.WithTimeout(s->opt_.Timeout));
    // endLeftovers is evaluated first, and has to be: it finds processes through the runtimes the
    // store still shows live, and recover takes that state from them.
    s->recover(s->endLeftovers());
  } catch (...) {
    // Work already running on ctx_ sees the cancellation here; the destructor of s then goes
    // through the whole of Stop as the exception leaves.
    s->stop_.request_stop();
    throw;
  }
  // Startup work begins only on a recovered store. Without StartWork the caller gets a recovered
  // service that has not begun it.
  if (s->opt_.StartWork) s->startup_.Begin();
  return s;
}

// Several initializers read members set above them: ctx_ needs stop_ and clock_, harnesses_ needs
// opt_ and clock_. C++ initializes members in the order the class declares them, not the order
// written here, so moving a declaration can break this.
Service::Service(store::Store* st, Options opt)
    : st_(st),
      opt_(std::move(opt)),
      clock_(opt_.Now ? opt_.Now : &base::RealTime()),
      log_(opt_.Log ? *opt_.Log : base::log::Logger(base::log::DiscardHandler())),
      devc_(st->DeviceID()),
      ctx_(base::Context(stop_.get_token()).On(*clock_)),
      harnesses_(harnesses::Options{
          .Harnesses = opt_.Harnesses,
          .Adapters = opt_.Adapters,
          .Launcher = opt_.Launcher,
          .LauncherTimeout = opt_.LauncherTimeout > base::Duration::zero()
                                 ? opt_.LauncherTimeout
                                 : kDefaultLauncherTimeout,
          .ProfileNamed = opt_.ProfileNamed,
          .Scope = &ctx_,
          .Clock = clock_,
      }),
      diags_([this](const std::string& runtime_id) -> std::optional<std::vector<std::string>> {
        std::shared_ptr<LiveRun> run = runOf(runtime_id);
        // nullopt says that no live run was found, which differs from a live run with an empty
        // list of secrets.
        if (!run) return std::nullopt;
        return run->secrets;
      }),
      ws_(*this, workspaceNeeds()) {
  // harnesses_ was built before this body ran and so worked out the same fallback for itself. This
  // one is for launcherScope, which reads opt_ on each call; the two must stay equal.
  if (opt_.LauncherTimeout <= base::Duration::zero()) {
    opt_.LauncherTimeout = kDefaultLauncherTimeout;
  }
  // Statuses, live reports and session ops.
  if (opt_.Server == nullptr) opt_.Upload = false;
  // Without this a zero Timeout would give New's agent renames a context that has already run out.
  if (opt_.Timeout <= base::Duration::zero()) opt_.Timeout = 30 * base::kSecond;
  startID_ = newID("start_");
}

// Does nothing more when Stop was already called, so an explicit Stop before destruction is fine.
Service::~Service() { Stop(); }

// ---- the parts' builders: what each takes beyond the service as its core ----

Delivery::Needs Service::deliveryNeeds() {
  // Parts refer to each other in circles: Statuses takes the address of Holders and Holders that
  // of Statuses, so one of them is not constructed yet when its address is taken. A builder may
  // therefore take addresses and wrap calls in lambdas, but a part must not call through them from
  // its own constructor.
  return {
      .Mentions = &mentions_,
      .Statuses = &statuses_,
      .Commands = &cmds_,
      .Holders = &holders_,
      .Conversation = &conv_,
      .NoLiveRuntime = [](const std::optional<model::Runtime>& rt) { return NoLiveRuntime(rt); }};
}

Workspace::Needs Service::workspaceNeeds() {
  // Called from the constructor's initializer list. The lambdas reach sessions_ only when they are
  // invoked, not while ws_ is being built.
  return {.Statuses = &statuses_,
          .Reports = &reports_,
          .Views = &views_,
          .Conversation = &conv_,
          .Stopping = &stopping_,
          .CheckWorkdir = [this](const std::string& path) { return sessions_.CheckWorkdir(path); },
          .Home = [this] { return sessions_.home(); },
          .CreateAs = [this](const api::CreateSessionRequest& req,
                             const Spec& spec) { return sessions_.CreateAs(req, spec); }};
}

Startup::Needs Service::startupNeeds() {
  return {.Delivery = &delivery_,
          .Calls = &calls_,
          .Files = &files_,
          .Holders = &holders_,
          .Reports = &reports_,
          .Requests = &requests_,
          .Agents = &agents_,
          .Workspace = &ws_};
}

Outages::Needs Service::outagesNeeds() { return {.Delivery = &delivery_}; }

Naming::Needs Service::namingNeeds() {
  return {.Stopped =
              [this] {
                // Stop sets the flag under this mutex, so naming sees the stop as soon as Stop has
                // begun, well before its waits are over.
                std::lock_guard lock(stopMu_);
                return stopped_;
              },
          .WriteTitle =
              [this](const std::string& session_id, const std::string& title) {
                api::UpdateSessionRequest req;
                req.WriteMeta = std::make_shared<api::WriteMeta>();
                req.WriteMeta->CommandID = TitleCommand(session_id, title);
                req.ID = session_id;
                req.Title = title;
                // The final true is the flag that Commands' UpdateAs passes on as naming: it marks
                // the title as written by naming rather than by an update someone requested.
                updating_.updateAs(req, kSessionReceipts, true);
              }};
}

FolderTrust::Needs Service::folderTrustNeeds() {
  return {.Home = [this] { return sessions_.home(); }};
}

Handoffs::Needs Service::handoffsNeeds() {
  // Leaving is not a pointer or a lambda but the result of engine_.leave(), taken while this runs,
  // so engine_ must be constructed before this builder is called.
  return {
      .Statuses = &statuses_, .Delivery = &delivery_, .Reads = &reads_, .Leaving = engine_.leave()};
}

Requests::Needs Service::requestsNeeds() {
  return {.Delivery = &delivery_, .Statuses = &statuses_, .Conversation = &conv_};
}

Reports::Needs Service::reportsNeeds() {
  return {.Statuses = &statuses_,
          .Workspace = &ws_,
          .Conversation = &conv_,
          .Files = &files_,
          .PackRuntime = [this](const std::optional<model::Runtime>& rt,
                                const model::Session& s) { return packing_.packRuntime(rt, s); },
          .Reads = &reads_,
          .DropLogs =
              [this](base::Duration age, const std::map<std::string, dal::Acked>& acked) {
                return sessions_.DropAcknowledgedLogs(age, acked);
              },
          .Outages = &outages_};
}

DeviceCalls::Needs Service::deviceCallsNeeds() {
  return {.Reports = &reports_,
          .Statuses = &statuses_,
          .Workspace = &ws_,
          .Commands = &cmds_,
          .Files = &files_,
          .Harnesses = &harnesses_,
          .Get = [this](const api::GetSessionRequest& req) { return sessions_.Get(req); },
          .Home = [this] { return sessions_.home(); },
          .IsFolder = [this](const std::string& path) { return sessions_.isFolder(path); }};
}

Mentions::Needs Service::mentionsNeeds() {
  return {.Reports = &reports_, .Delivery = &delivery_, .Conversation = &conv_};
}

Files::Needs Service::filesNeeds() { return {.Views = &views_}; }

Views::Needs Service::viewsNeeds() {
  return {.Delivery = &delivery_,
          .IsFolder = [this](const std::string& path) { return sessions_.isFolder(path); },
          .RunSessions = [this] { return engine_.runSessions(); }};
}

Commands::Needs Service::commandsNeeds() {
  // StartAs and EndRun hand no result back, so a command learns of a failure in them only through
  // an exception. CanResume and UpdateAs do return what the called part answers.
  return {.Delivery = &delivery_,
          .Holders = &holders_,
          .Tuning = &tuning_,
          .Workspace = &ws_,
          .Conversation = &conv_,
          .Statuses = &statuses_,
          .StartAs = [this](const api::StartSessionRequest& req, const std::string& service,
                            bool resume,
                            bool unarchive) { starting_.startAs(req, service, resume, unarchive); },
          .EndRun =
              [this](const std::string& session_id, const std::string& command_id,
                     const std::string& service,
                     bool restart) { openings_.endRun(session_id, command_id, service, restart); },
          .CanResume = [this](store::Tx& tx,
                              const model::Session& s) { return openings_.canResume(tx, s); },
          .HostLeaving = [] { HostLeaving(); },
          .UpdateAs = [this](const api::UpdateSessionRequest& req, const std::string& service,
                             bool naming) { return updating_.updateAs(req, service, naming); },
          .RunProfile =
              [this](const std::string& harness, const std::optional<harness::Assist>& assist,
                     const model::Session& s) { return engine_.runProfile(harness, assist, s); }};
}

Statuses::Needs Service::statusesNeeds() {
  return {.Holders = &holders_,
          .Conversation = &conv_,
          .BackgroundOf = [this](const std::optional<model::Runtime>& rt) {
            return packing_.backgroundOf(rt);
          }};
}

Holders::Needs Service::holdersNeeds() {
  return {.Statuses = &statuses_,
          .Stopping = &stopping_,
          .Open = [this](const api::OpenSessionRequest& req, const api::SessionReference* hold,
                         bool want) { return openings_.open(req, hold, want); }};
}

Conversation::Needs Service::conversationNeeds() {
  return {.Diags = &diags_,
          .Requests = &requests_,
          .Commands = &cmds_,
          .Delivery = &delivery_,
          .Statuses = &statuses_,
          .Tuning = &tuning_,
          .Workspace = &ws_,
          .Outages = &outages_,
          .Notice = [this](store::Tx& tx, const std::string& text, base::Time at,
                           const model::Runtime& rt) { events_.notice(tx, text, at, rt); },
          .ErrorTail = [this](const std::string& id) { return events_.errorTail(id); },
          .Release = [this](const std::string& runtime_id) { engine_.release(runtime_id); },
          .NameAfterTurn =
              [this](const std::string& session_id, const std::string& said) {
                naming_.nameAfterTurn(session_id, said);
              }};
}

Tuning::Needs Service::tuningNeeds() { return {.Watching = &watching_, .Conversation = &conv_}; }

AgentNames::Needs Service::agentNamesNeeds() {
  return {.Statuses = &statuses_, .Reports = &reports_};
}

Packing::Needs Service::packingNeeds() {
  return {.SessionRun =
              [this](const std::string& session_id) { return engine_.sessionRun(session_id); },
          .Statuses = &statuses_};
}

IdleRestart::Needs Service::idleRestartNeeds() {
  return {
      .EndAndWait =
          [this](const api::ShutdownSessionRequest& req, const std::string& service,
                 bool settings_change) { openings_.endAndWait(req, service, settings_change); },
      .StartAs = [this](const api::StartSessionRequest& req, const std::string& service,
                        bool resume,
                        bool unarchive) { starting_.startAs(req, service, resume, unarchive); },
      .CanResume = [this](store::Tx& tx,
                          const model::Session& s) { return openings_.canResume(tx, s); },
      .RunMode =
          [this](const std::shared_ptr<harness::Adapter>& adapter,
                 const std::vector<std::string>& args, bool args_failed,
                 const std::optional<harness::Assist>& assist, const model::Session& s) {
            return engine_.runMode(adapter, args, args_failed, assist, s);
          },
      .RunProfile = [this](
                        const std::string& harness, const std::optional<harness::Assist>& assist,
                        const model::Session& s) { return engine_.runProfile(harness, assist, s); },
      .ForkStart = [this](store::Tx& tx, const std::shared_ptr<harness::Adapter>& adapter,
                          const model::Session& s) { return engine_.forkStart(tx, adapter, s); },
      .Harnesses = &harnesses_};
}

LauncherEvents::Needs Service::launcherEventsNeeds() {
  return {.Finish = [this](const std::string& runtime_id) { engine_.finish(runtime_id); },
          .Release = [this](const std::string& runtime_id) { engine_.release(runtime_id); },
          .Watching = &watching_,
          .Conversation = &conv_,
          .Statuses = &statuses_};
}

Stopping::Needs Service::stoppingNeeds() {
  return {.InputFence =
              [this](const std::string& runtime_id) { return engine_.inputFence(runtime_id); },
          .GiveClosing =
              [this](const std::string& runtime_id, const std::function<void()>& action) {
                engine_.giveClosing(runtime_id, action);
              },
          .MarkClosing = [this](const std::string& runtime_id,
                                bool closing) { engine_.markClosing(runtime_id, closing); },
          .Changes = [this](const std::string& session_id) { return changes(session_id); },
          .Conversation = &conv_,
          .Statuses = &statuses_};
}

Starting::Needs Service::startingNeeds() {
  // File and PumpRun hand a share of the run over to the engine, while Unfile passes the run along
  // with the id, so that the engine is told which run is meant and not just which runtime.
  return {
      .OpenRun = [this](const LaunchInputs& in, const launcher::StartSpec& spec,
                        const model::Session& s) { return engine_.openRun(in, spec, s); },
      .File = [this](const std::string& runtime_id,
                     std::shared_ptr<LiveRun> run) { engine_.file(runtime_id, std::move(run)); },
      .Unfile = [this](const std::string& runtime_id,
                       const std::shared_ptr<LiveRun>& run) { engine_.unfile(runtime_id, run); },
      .PumpRun = [this](std::shared_ptr<LiveRun> run) { engine_.pumpRun(std::move(run)); },
      .RunMode =
          [this](const std::shared_ptr<harness::Adapter>& adapter,
                 const std::vector<std::string>& args, bool args_failed,
                 const std::optional<harness::Assist>& assist, const model::Session& s) {
            return engine_.runMode(adapter, args, args_failed, assist, s);
          },
      .ForkStart = [this](store::Tx& tx, const std::shared_ptr<harness::Adapter>& adapter,
                          const model::Session& s) { return engine_.forkStart(tx, adapter, s); },
      .Leaving = [this] { return engine_.leaving(); },
      .Harnesses = &harnesses_,
      .Diags = &diags_,
      .Conversation = &conv_,
      .Holders = &holders_,
      .Events = &events_};
}

RunEngine::Needs Service::runEngineNeeds() {
  return {.Starting = &starting_,
          .Stopping = &stopping_,
          .Conversation = &conv_,
          .Delivery = &delivery_,
          .Holders = &holders_,
          .Statuses = &statuses_,
          .IdleRestart = &idle_,
          .AgentNames = &agents_,
          .Events = &events_,
          .Diags = &diags_,
          .Watching = &watching_};
}

Sessions::Needs Service::sessionsNeeds() {
  return {.Workspace = &ws_,
          .Harnesses = &harnesses_,
          .Reports = &reports_,
          .Statuses = &statuses_,
          .Views = &views_,
          .Packing = &packing_,
          .Holders = &holders_};
}

Opening::Needs Service::openingNeeds() {
  return {
      .StartAs = [this](const api::StartSessionRequest& req, const std::string& service,
                        bool resume,
                        bool unarchive) { starting_.startAs(req, service, resume, unarchive); },
      .Shutdown =
          [this](const api::ShutdownSessionRequest& req, const std::string& service,
                 bool settings_change) { return engine_.shutdown(req, service, settings_change); },
      .FolderThere = [this](const model::Session& s) { starting_.folderThere(s); },
      .ForkStart = [this](store::Tx& tx, const std::shared_ptr<harness::Adapter>& adapter,
                          const model::Session& s) { return engine_.forkStart(tx, adapter, s); },
      .Harnesses = &harnesses_,
      .Holders = &holders_,
      .Statuses = &statuses_,
      .Conversation = &conv_};
}

Archiving::Needs Service::archivingNeeds() {
  return {.DropDeletedGit = [this](const model::Session& s) { ws_.dropDeletedGit(s); },
          .Stopping = &stopping_,
          .Opening = &openings_};
}

Updating::Needs Service::updatingNeeds() {
  return {.AgentNamed = [this](const std::string& name) { return sessions_.agentNamed(name); },
          .Tuning = &tuning_,
          .Statuses = &statuses_};
}

Imports::Needs Service::importsNeeds() { return {.Harnesses = &harnesses_}; }

Reads::Needs Service::readsNeeds() {
  return {.Conversation = &conv_,
          .Changes = [this](const std::string& session_id) { return changes(session_id); }};
}

// Asks a launcher that can end leftovers to end what still runs of every runtime the store shows
// live with a process id, all at once.
std::map<std::string, launcher::Leftover> Service::endLeftovers() {
  // A runtime has no entry here when it has no process id, and none has one when the launcher does
  // not implement Leftovers. recover turns a missing entry into nullopt, and the diagnostic then
  // says nothing of the process group.
  std::map<std::string, launcher::Leftover> out;
  auto* ender = dynamic_cast<launcher::Leftovers*>(opt_.Launcher);
  if (ender == nullptr) return out;
  std::vector<model::Runtime> live;
  // Only the read happens inside the transaction. The launcher calls below can each take up to the
  // launcher timeout and must not hold the store for that long.
  st_->Read([&](store::Tx& tx) { live = dal::LiveRuntimes(tx); });
  std::mutex mu;  // guards out
  {
    base::Tasks ending;
    for (const model::Runtime& rt : live) {
      if (!rt.PID) continue;
      // rt is copied because the task can run on after its loop round. The rest is captured by
      // reference, which holds only because the tasks are closed before out and mu go out of
      // scope.
      ending.Start([&, rt](std::stop_token) {
        // Called without holding mu, so the calls overlap: with a 10 second limit, five slow ones
        // take about 10 seconds together, not 50. The identity goes along with the pid because the
        // system can give an old pid to another process.
        launcher::Leftover l =
            ender->EndLeftover(launcherScope(), static_cast<int>(*rt.PID), rt.PIDIdentity);
        {
          std::lock_guard lock(mu);
          out[rt.ID] = l;
        }
        // LeftoverGone is not logged, as nothing had to be done; it still goes into out and shows
        // in the run's diagnostic.
        if (l.End == launcher::LeftoverEnd::LeftoverEnded) {
          log_.Info("ended the process group of a run an earlier host left running",
                    {{"session", rt.SessionID}, {"runtime", rt.ID}, {"pid", *rt.PID}});
        } else if (l.End == launcher::LeftoverEnd::LeftoverLeftAlone) {
          log_.Warn(
              "left alone what may run of a run an earlier host left running",
              {{"session", rt.SessionID}, {"runtime", rt.ID}, {"pid", *rt.PID}, {"why", l.Why}});
        }
      });
    }
    // Has to wait for the tasks, since out is returned below without taking mu.
    ending.Close();
  }
  return out;
}

// Ends what an earlier host left live: every runtime the store still shows STARTING or READY
// failed, or (when it only waited on its folder-trust question) exited as the host stopped it.
// The turns it ends are closed as an interrupt closes a turn: their streamed messages final,
// their tool lines stopped.
void Service::recover(const std::map<std::string, launcher::Leftover>& leftovers) {
  // One time serves the whole recovery, so runtimes, closed messages and host notes all carry the
  // same moment.
  const base::Time at = now();
  bool ended = false;
  st_->Commit([&](store::Tx& tx) {
    // Set again inside the function, so that a value from an earlier attempt does not carry over
    // should Commit run it more than once.
    ended = false;
    for (model::Runtime rt : dal::LiveRuntimes(tx)) {
      // Asked before the runtime is updated and its conversation ended, since both change what the
      // store says about the run.
      const bool held = heldRequest(tx, rt);
      rt.ExitedAt = at;
      rt.ObservedAt = at;
      rt.Readiness = model::Readiness::kUnknown;
      if (held) {
        rt.State = model::RuntimeState::kExited;
        rt.Error.reset();
        rt.Stopped = true;
        rt.StopIntent = "host_exit";
      } else {
        // StopIntent stays as the earlier host stored it. hostCrashed reads it to tell a run that
        // was being stopped from one nobody had asked to stop.
        rt.State = model::RuntimeState::kFailed;
        rt.Error = "the host restarted before the runtime reported an end";
      }
      dal::UpdateRuntime(tx, rt);
      const std::vector<model::Turn> cut = conv_.endConversation(tx, at, rt);
      if (!cut.empty()) ended = true;
      // No harness is left to close what the cut turns showed open: recovery closes it.
      for (const model::Turn& t : cut) {
        // Closing returns its full list before the first applyTo, so the writes do not disturb the
        // query that chose the messages.
        for (const harness::Observation& o : Closing(tx, rt, t)) conv_.applyTo(tx, rt, at, o);
      }
      // A held run was only waiting for an answer and is recorded as stopped, so it gets neither
      // the crash diagnostic nor the note in its conversation.
      if (held) continue;
      auto it = leftovers.find(rt.ID);
      hostCrashed(
          tx, rt,
          it == leftovers.end() ? std::nullopt : std::optional<launcher::Leftover>(it->second), at);
    }
  });
  // Done after the commit, so that whoever is woken finds the ended turns in the store. It happens
  // once however many turns were cut: three cut turns give one TurnEnded call.
  if (ended) {
    wakeUpload();
    if (opt_.TurnEnded) opt_.TurnEnded();
  }
}

// Leaves a diagnostic for every run it is given, and a note in the conversation unless the run was
// being stopped and nothing is known to have outlived it. A run with no "host_exit" intent gets
// the note whatever the leftover says.
void Service::hostCrashed(store::Tx& tx, const model::Runtime& rt,
                          const std::optional<launcher::Leftover>& leftover, base::Time at) {
  const bool stopping = rt.StopIntent == "host_exit";
  // The text is built in two halves. With no stop intent and LeftoverEnded it reads "the host
  // ended without stopping this run; its process group still ran, and was ended as the host
  // started again". Without a leftover the first half stands alone.
  std::string diagnostic = stopping
                               ? "the host stopped this run as it ended, and did not see it end"
                               : "the host ended without stopping this run";
  if (leftover) {
    switch (leftover->End) {
      case launcher::LeftoverEnd::LeftoverGone:
        diagnostic += "; nothing of its process group ran as the host started again";
        break;
      case launcher::LeftoverEnd::LeftoverEnded:
        diagnostic += "; its process group still ran, and was ended as the host started again";
        break;
      case launcher::LeftoverEnd::LeftoverLeftAlone:
        diagnostic += "; the host left alone what may still run of it, as " + leftover->Why;
        break;
    }
  }
  diags_.KeepLeftBehind(rt.SessionID, rt.ID, diag::Event{at, "exit", diagnostic});
  // With a stop under way, no leftover result counts the same as LeftoverGone: the diagnostic is
  // enough. LeftoverEnded and LeftoverLeftAlone go on to the note, because processes did outlive
  // the host or may have.
  if (stopping && (!leftover || leftover->End == launcher::LeftoverEnd::LeftoverGone)) return;
  HostNote note;
  note.ext = "host-crashed";
  note.kind = "host-crashed";
  note.text =
      "The host ended without stopping this run: its turn may have gone on in the background, "
      "and some of its steps may not show here.";
  if (leftover && leftover->End == launcher::LeftoverEnd::LeftoverLeftAlone) {
    std::string why = leftover->Why;
    // The sentence adds its own full stop, so a Why of "access was denied." ends in one and not
    // two. The copy is needed because leftover is const.
    if (why.ends_with('.')) why.pop_back();
    note.text += " Some of its processes may still run: the host left them alone, as " + why + ".";
  }
  conv_.writeHost(tx, rt, at, note);
}

// Only the first call does the work. A later or concurrent one returns at once, without waiting
// for the first to finish.
void Service::Stop() {
  {
    // Held for the flag alone. Naming takes the same mutex to ask whether the service stopped, and
    // would block if it were kept through the waits below.
    std::lock_guard lock(stopMu_);
    if (stopped_) return;
    stopped_ = true;
  }
  // Comes before every wait: ctx_ is built on this token, so work blocked on ctx_ is released and
  // can finish. Waiting first could last as long as that work does.
  stop_.request_stop();
  delivery_.Unsubscribe();
  // The board may outlive the service: its readers of past turns are refused from now on.
  reports_.detachPast();
  calls_.Unsubscribe();
  // The reference watcher, then its linger timers and keep-alive starts.
  holders_.Stop();
  // This wait has no time limit, so Stop returns only once each watcher has called done. The tasks
  // and the runs are closed after the watchers have gone idle.
  watching_.idle()->Wait();
  tasks_.Close();
  engine_.closeRuns();
}

void Service::Drain(base::Duration limit) {
  // Uses a fresh context rather than ctx_, so a stop of the service does not cut the wait short.
  // The result is dropped: returning means idle or out of time, and the caller is not told which.
  watching_.idle()->Wait(base::Context().On(*clock_).WithTimeout(limit));
}

// ---- shared operations ----

std::string Service::newID(const std::string& prefix) { return prefix + base::RandomHex(16); }

base::Time Service::now() { return clock_->Now(); }

// Each call starts a new deadline from the present moment, so take one per launcher call rather
// than keeping it. It also ends as soon as the service stops.
base::Context Service::launcherScope() const { return ctx_.WithTimeout(opt_.LauncherTimeout); }

// For operations that cannot go on without the session: a missing one is thrown, so callers get a
// plain value and need no check.
model::Session Service::load(store::Tx& tx, const std::string& id) {
  std::optional<model::Session> s = dal::GetSession(tx, id);
  if (!s) throw fail::SessionNoSessionDevice(id);
  return *s;
}

std::optional<model::Runtime> Service::current(store::Tx& tx, const model::Session& s) {
  // An empty RuntimeID means the session has no current runtime, and the store is not asked.
  if (s.RuntimeID.empty()) return std::nullopt;
  return dal::GetRuntime(tx, s.RuntimeID);
}

std::optional<harness::Info> Service::info(const std::string& harness) {
  return harnesses_.Info(harness);
}

// Two failures come out differently: an unknown harness gives nullptr, while a known harness whose
// adapter is not registered throws from the overload below. Callers have to handle both.
std::shared_ptr<harness::Adapter> Service::adapterOf(const std::string& harness) {
  std::optional<harness::Info> i = info(harness);
  return i ? adapterOf(*i) : nullptr;
}

std::shared_ptr<harness::Adapter> Service::adapterOf(const harness::Info& info) {
  // Having no adapter registry at all ends in the same exception as a registry without this
  // adapter.
  std::shared_ptr<harness::Adapter> a = opt_.Adapters ? opt_.Adapters->Find(info.Adapter) : nullptr;
  if (!a) throw fail::SessionHostHasNoAdapter(info.Adapter);
  return a;
}

std::string Service::redact(const std::string& session_id, const std::string& runtime_id,
                            const std::string& text) {
  return diags_.Redact(session_id, runtime_id, text);
}

void Service::note(const std::string& session_id, const std::string& runtime_id,
                   std::string_view kind, std::string_view text, base::Time at) {
  // The diagnostic is kept whether or not the run is live. A live run also shows the line in its
  // report, in the form Note returned it, and under stateMu because report copies live under that
  // mutex.
  std::string line = diags_.Note(session_id, runtime_id, kind, text, at);
  if (std::shared_ptr<LiveRun> run = runOf(runtime_id)) {
    std::lock_guard lock(run->stateMu);
    run->live.Diagnostic = std::move(line);
  }
}

void Service::wakeUpload() { reports_.wakeUpload(); }

std::function<void()> Service::holdAgentReferences() {
  // Callers can invoke the result without a check, as it does nothing when there is no Agents
  // option.
  if (opt_.Agents == nullptr) return [] {};
  return opt_.Agents->HoldReferences();
}

// ---- per-session locks ----

std::function<void()> Service::lockSession(const std::string& session_id) {
  // Locks one session and returns the function that unlocks it, which must be called exactly once.
  // users counts the holder and those waiting: A locks (1), B arrives and waits (2), A releases
  // (1, the entry stays), B releases (0, the entry is erased).
  std::shared_ptr<SessionLock> l;
  {
    std::lock_guard lock(locksMu_);
    std::shared_ptr<SessionLock>& slot = sessionLocks_[session_id];
    if (!slot) slot = std::make_shared<SessionLock>();
    // Counted before waiting for the lock. Otherwise the holder's release could erase the entry,
    // and a third caller would make a second lock for the same session while this one is in use.
    ++slot->users;
    l = slot;
  }
  // Taken after locksMu_ is released: waiting on one busy session must not hold up the others, nor
  // the unlock function, which needs locksMu_ itself.
  l->mu.lock();
  // Capturing l keeps the lock object alive until the function itself is gone, even after the map
  // entry is erased.
  return [this, l, session_id] {
    l->mu.unlock();
    std::lock_guard lock(locksMu_);
    if (--l->users == 0) sessionLocks_.erase(session_id);
  };
}

int Service::lockUsers(const std::string& session_id) {
  // Waiters count too: one holder and one waiter give 2, and a session nobody has locked gives 0.
  std::lock_guard lock(locksMu_);
  auto it = sessionLocks_.find(session_id);
  return it == sessionLocks_.end() ? 0 : it->second->users;
}

size_t Service::lockedSessions() {
  std::lock_guard lock(locksMu_);
  // Entries are erased with their last user, so the size is the number of sessions now locked or
  // waited for.
  return sessionLocks_.size();
}

// ---- what live_run.h declares ----

void Gate::Open(std::exception_ptr err) {
  // The first Open settles the gate; later calls change nothing and their error is dropped. err_
  // is stored before Notify, so a waiter released by the signal can read it without a lock. A null
  // err opens the gate as a success.
  std::call_once(once_, [&] {
    err_ = std::move(err);
    open_.Notify();
  });
}

// Throws for two reasons: the context ended before the gate opened, or the gate was opened with an
// error, which each waiter gets rethrown.
void Gate::Wait(const base::Context& ctx) const {
  if (!open_.Wait(ctx)) throw base::ContextError(ctx);
  if (err_) std::rethrow_exception(err_);
}

void Watchers::add() {
  std::lock_guard lock(mu_);
  // Every busy period gets its own signal. The old one was already notified when the count last
  // fell to zero, and would release new waiters at once.
  if (n_++ == 0) none_ = std::make_shared<base::Signal>();
}

void Watchers::done() {
  std::shared_ptr<base::Signal> none;
  {
    std::lock_guard lock(mu_);
    // The signal is copied under the lock, since an add right after it could replace none_; it is
    // notified once the lock is free. After two adds the first done leaves 1 and wakes nobody, the
    // second reaches 0. Each done must match an add.
    if (--n_ == 0) none = none_;
  }
  if (none) none->Notify();
}

std::shared_ptr<base::Signal> Watchers::idle() {
  std::lock_guard lock(mu_);
  // With watchers present the caller gets the signal of this busy period, which fires when the
  // count first reaches zero even if another add follows. With none it gets one already notified,
  // so Wait returns at once and the result is not null, even before the first add.
  if (n_ > 0) return none_;
  auto closed = std::make_shared<base::Signal>();
  closed->Notify();
  return closed;
}

harness::StringMap LiveRun::processEnv() {
  harness::StringMap own = run ? run->Env() : harness::StringMap{};
  if (profileEnv.empty()) return own;
  // The profile is the base and the run's own values win: a profile of A=1, B=2 with a run's B=3
  // gives A=1, B=3. Without a run only the profile's values are left.
  harness::StringMap env = profileEnv;
  for (auto& [k, v] : own) env[k] = v;
  return env;
}

model::Live LiveRun::report() {
  std::lock_guard lock(stateMu);
  return live;
}

// Reads and clears the cause in one step under the lock, so that of two callers only one gets it.
// reportStop looks at it without clearing.
StopCause LiveRun::takeStopper() {
  std::lock_guard lock(stateMu);
  return std::exchange(stop, StopCause{});
}

StopCause LiveRun::reportStop() {
  std::lock_guard lock(stateMu);
  return stop;
}

// Puts back a cause that takeStopper removed, unless a new one has been set since. A why or a by
// alone is enough to keep the newer cause, and the old one is then dropped whole.
void LiveRun::restoreStopper(const StopCause& cause) {
  std::lock_guard lock(stateMu);
  if (stop.by.empty() && stop.why.empty()) stop = cause;
}

void LiveRun::stoppedFor(const std::string& why) {
  std::lock_guard lock(stateMu);
  // Replaces the reason only; who asked for the stop stays as it was.
  stop.why = why;
}

void LiveRun::markQuick() {
  std::lock_guard lock(stateMu);
  quick = true;
}

bool LiveRun::quickStop() {
  std::lock_guard lock(stateMu);
  // True once markQuick was called, and also while anything is in running. The second reason
  // passes when running empties, the mark does not.
  return quick || !running.empty();
}

bool LiveRun::subagentsRunning() {
  std::lock_guard lock(stateMu);
  // Leaves the quick mark aside, so it can be false while quickStop is true.
  return !running.empty();
}

}  // namespace quav::session::service
