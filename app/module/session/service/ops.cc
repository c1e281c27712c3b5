// Session ops that change a session's life, sent by another device of the account or kept
// locally while signed out: each step answers a result text, empty for success. The create ops
// kept signed out become sessions placed in their subjects, served by the op loop.
#include "app/module/session/service/ops.h"

#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/session/dal/request.h"
#include "app/module/session/dal/runtime.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/pack/pack.h"
#include "app/module/session/service/command_part.h"
#include "app/module/session/service/delivery.h"
#include "app/module/session/service/outages.h"
#include "app/module/session/service/receipt/receipt.h"
#include "app/module/session/service/reports.h"
#include "app/module/session/service/service.h"
#include "app/module/session/service/workspace.h"
#include "app/port/project.h"
#include "app/port/server.h"
#include "base/ascii.h"
#include "base/clock.h"
#include "base/first_signal.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/agent.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::session::service {

namespace {

constexpr char kGone[] = "the session is gone from its device";

// One pass over the local ops at a time in the whole process: two services never race for one
// op's placement, and an Agent rename is carried over to them only between passes.
std::mutex local_ops_mu;  // guards nothing but the pass itself and the carrying of a rename

// The op's write under its RUNNING state: a repeated op replays it.
std::string RunningCommand(const api::SessionOp& op) {
  return OpCommand(op.ID, static_cast<int64_t>(api::SessionOpState::RUNNING));
}
std::string RestartCommand(const api::SessionOp& op) { return "op-" + op.ID + "-restart"; }

const char* Word(api::SessionOpKind kind) {
  switch (kind) {
    case api::SessionOpKind::RENAME:
      return "renamed";
    case api::SessionOpKind::ARCHIVE:
      return "archived";
    case api::SessionOpKind::UNARCHIVE:
      return "unarchived";
    case api::SessionOpKind::SHUTDOWN:
      return "shut down";
    case api::SessionOpKind::START:
      return "started";
    case api::SessionOpKind::RESTART:
      return "restarted";
    default:
      return "changed";
  }
}

std::shared_ptr<api::WriteMeta> Meta(const std::string& command_id) {
  auto m = std::make_shared<api::WriteMeta>();
  m->CommandID = command_id;
  return m;
}

// An optional text of the op, empty when absent.
std::string TextOf(const std::optional<std::string>& text) { return text.value_or(""); }

// The flow step the op's session is made for: none unless the op came from a flow run.
std::optional<model::FlowStep> FlowStepOf(const api::SessionOp& op) {
  if (!op.Via || op.Via->Run.empty()) return std::nullopt;
  model::FlowStep step;
  step.Run = op.Via->Run;
  step.Node = op.Via->Node;
  step.Attempt = op.Via->Attempt.value_or(0) > 0 ? *op.Via->Attempt : 1;
  step.Test = op.Via->Test.value_or(false);
  step.AgentStep = op.Via->AgentStep.value_or(0);
  return step;
}

}  // namespace

// The service's own actions: each goes through the operation a person would use, under the
// op's command id, so a repeated op replays its write.
class ServiceActions : public OpActions {
 public:
  ServiceActions(Service* s, Core& core) : s_(s), core_(core) {}

  std::shared_ptr<api::Session> SessionOf(const std::string& session_id) override {
    std::shared_ptr<api::Session> out;
    core_.store().Read([&](store::Tx& tx) {
      if (std::optional<model::Session> row = dal::GetSession(tx, session_id)) {
        out = std::make_shared<api::Session>(pack::Session(core_.deviceID(), *row));
      }
    });
    return out;
  }

  void OpRename(const std::string& command_id, const std::string& session_id,
                const std::string& title) override {
    api::UpdateSessionRequest req;
    req.WriteMeta = Meta(command_id);
    req.ID = session_id;
    req.Title = title;
    s_->updating().Update(req);
  }

  void OpMove(const std::string& command_id, const std::string& session_id, bool archive) override {
    api::SessionMoveRequest req;
    req.WriteMeta = Meta(command_id);
    req.ID = session_id;
    if (archive) {
      s_->archiving().move(req, model::State::kActive, model::State::kArchived, "archived");
    } else {
      s_->archiving().move(req, model::State::kArchived, model::State::kActive, "unarchived");
    }
  }

  void OpShutdown(const std::string& command_id, const std::string& session_id) override {
    api::ShutdownSessionRequest req;
    req.WriteMeta = Meta(command_id);
    req.ID = session_id;
    s_->runEngine().shutdown(req, kSessionReceipts);
  }

  void OpResume(const std::string& session_id) override {
    api::GetSessionRequest get;
    get.ID = session_id;
    const api::GetSessionResult got = s_->sessions().Get(get);
    if (!got.Summary || !got.Summary->Session ||
        got.Summary->Session->State != api::SessionState::ACTIVE) {
      throw base::Error("session " + session_id + " is not active");
    }
    if (liveOrStopping(session_id)) return;
    std::function<void()> unlock = s_->lockSession(session_id);
    struct Unlock {
      std::function<void()>& fn;
      ~Unlock() { fn(); }
    } unlocked{unlock};
    if (liveOrStopping(session_id)) return;
    auto start = [&](bool resume) {
      api::StartSessionRequest req;
      req.WriteMeta = Meta(OpLocalCommand());
      req.ID = session_id;
      req.Resume = resume;
      s_->starting().startAs(req, "sessionopstart", resume, false);
    };
    try {
      start(true);
      return;
    } catch (...) {
      if (liveOrStopping(session_id)) return;
    }
    // The conversation could not be taken up again: a fresh one goes on where it cannot.
    try {
      start(false);
    } catch (...) {
      bool live = false;
      try {
        live = liveOrStopping(session_id);
      } catch (...) {
        live = false;
      }
      if (!live) throw;
    }
  }

  void OpRestart(const std::string& command_id, const std::string& session_id) override {
    api::OpenSessionRequest req;
    req.WriteMeta = Meta(command_id);
    req.ID = session_id;
    req.Restart = true;
    s_->openings().open(req, nullptr, false);
  }

  bool OpSettings(const std::string& command_id, const std::string& session_id,
                  const std::optional<std::string>& model,
                  const std::optional<std::string>& effort) override {
    api::UpdateSessionRequest req;
    req.WriteMeta = Meta(command_id);
    req.ID = session_id;
    req.Model = model;
    req.Effort = effort;
    const api::UpdateSessionResult r = s_->updating().Update(req);
    return r.Applies == api::SettingsApplied::NEXT_START &&
           s_->packing().sessionRun(session_id) != nullptr;
  }

  Rest AtRest(const std::string& session_id) override {
    return Rest{s_->AtPrompt(session_id), s_->packing().inBackground(session_id)};
  }

  std::pair<std::string, bool> CreateStep(const api::SessionOp& op) override {
    const std::string repo = TextOf(op.Repo);
    if (repo.empty() || madeFor(op)) return {createFor(op), true};
    std::pair<std::string, bool> out = fromClone(op, repo);
    // Done, one way or the other: the op no longer waits for its clone.
    if (out.second) s_->workspace().forgetClone(op.ID);
    return out;
  }

  Turn InputTurn(const std::string& session_id, const std::string& runtime_id,
                 const std::string& message_id) override {
    const Delivery::TurnOutcome t = s_->delivery().InputTurn(session_id, runtime_id, message_id);
    return Turn{t.taken, t.failed, t.live};
  }

  bool InTurn(const std::string& session_id) override { return s_->delivery().inTurn(session_id); }

  bool OpJoinable(const std::string& session_id) override {
    return s_->delivery().Joinable(session_id);
  }

  std::string OpHostCommand(const std::string& session_id, const std::string& text) override {
    std::optional<Commands::SlashRoute> route = s_->commands().routeOf(session_id, text);
    return route ? route->name : std::string();
  }

  TurnInput OpInput(const std::string& session_id, const std::string& command_id,
                    const Message& m) override {
    if (std::optional<TurnInput> before = recovered(session_id, command_id, m.text)) return *before;
    try {
      OpResume(session_id);
    } catch (const base::Error& e) {
      if (e.IsKind(ErrRuntimeStopping)) throw base::Error(ErrAgentNotAtPrompt);
      throw;
    }
    return sent(session_id, command_id, m, false);
  }

  TurnInput OpJoin(const std::string& session_id, const std::string& command_id,
                   const Message& m) override {
    if (std::optional<TurnInput> before = recovered(session_id, command_id, m.text)) return *before;
    return sent(session_id, command_id, m, true);
  }

  bool OpInterrupt(const std::string& session_id, const std::string& author) override {
    if (!s_->delivery().inTurn(session_id) && !s_->packing().inBackground(session_id)) return false;
    api::InterruptSessionRequest req;
    req.ID = session_id;
    try {
      s_->delivery().InterruptAs(req, author);
    } catch (const fail::Error& e) {
      if (e.Code() == api::Code::FAILED_PRECONDITION) return false;
      throw;
    }
    return true;
  }

  void OpRespond(const std::string& command_id, const std::string& session_id,
                 const Answer& a) override {
    api::RespondRequestRequest req;
    req.WriteMeta = Meta(command_id);
    req.ID = session_id;
    req.RequestID = a.requestID;
    req.Choice = a.choice;
    req.Text = a.text;
    req.Clarify = a.clarify;
    if (a.hasAnswers) req.Answers = a.answers;
    try {
      s_->requests().RespondRequestAs(req,
                                      a.asOwner ? model::Author::kPerson : model::Author::kAgent);
    } catch (const fail::Error& e) {
      if (e.Code() != api::Code::FAILED_PRECONDITION) throw;
      std::optional<model::Request> now;
      try {
        core_.store().Read([&](store::Tx& tx) { now = dal::Request(tx, session_id, a.requestID); });
      } catch (const std::exception&) {
        throw e;
      }
      if (now && now->State != model::RequestState::kOpen) {
        throw base::Error(ErrAnsweredOnDevice);
      }
      throw;
    }
  }

  // The continue of the session a harness outage stopped goes through the service's own
  // ContinueSession, the one the session route calls.
  void OpContinue(const std::string& command_id, const std::string& session_id) override {
    api::ContinueSessionRequest req;
    req.WriteMeta = Meta(command_id);
    req.ID = session_id;
    s_->outages().ContinueSession(req);
  }

 private:
  // Whether the session's current run is live: none of it stopping (refused ErrRuntimeStopping).
  bool liveOrStopping(const std::string& session_id) {
    const Availability a = s_->runEngine().RuntimeAvailability(session_id);
    if (a.live && a.stopped) throw base::Error(ErrRuntimeStopping);
    return a.live;
  }

  // The message an earlier typing of the command id left, when it left one.
  std::optional<TurnInput> recovered(const std::string& session_id, const std::string& command_id,
                                     const std::string& text) {
    const Delivery::Recovered r = s_->delivery().RecoverTaskCommand(session_id, command_id, text);
    if (!r.found) return std::nullopt;
    return TurnInput{r.runtimeID, r.messageID};
  }

  // The op's message typed as a task's message, or joined to the running turn.
  TurnInput sent(const std::string& session_id, const std::string& command_id, const Message& m,
                 bool join) {
    api::SendMessageRequest req;
    req.WriteMeta = Meta(command_id);
    req.ID = session_id;
    req.Text = m.text;
    req.Quote = m.quote;
    if (!join && !m.refs.empty()) req.SessionRefs = m.refs;
    if (!join && !m.people.empty()) req.People = m.people;
    std::optional<Via> via;
    if (!m.viaRun.empty()) via = Via{m.viaRun, m.viaTitle};
    api::SendMessageResult r;
    try {
      s_->delivery().typed(command_id, via, [&] {
        r = join ? s_->delivery().JoinTaskMessage(req, m.author, m.from)
                 : s_->delivery().SendTaskMessage(req, m.author, m.from);
      });
    } catch (const fail::Error& e) {
      if (e.Code() == api::Code::FAILED_PRECONDITION && e.InputEffect() == 1) {
        throw base::Error(ErrAgentNotAtPrompt,
                          std::string(ErrAgentNotAtPrompt.text) + ": " + e.Message(),
                          std::current_exception());
      }
      throw;
    }
    if (!r.Message) throw base::Error("the message was not recorded");
    return TurnInput{r.Message->RuntimeID, r.Message->ID};
  }

  // The CREATE step of an op that names a repository: the session is made in a worktree of the
  // repository's clone, once the clone is there.
  std::pair<std::string, bool> fromClone(const api::SessionOp& op, const std::string& repo) {
    if (op.Requester != op.Owner) {
      return {"only the agent's owner has a repository cloned for it", true};
    }
    if (!TextOf(op.Workdir).empty() || op.WorktreeCarry.value_or(false) ||
        !TextOf(op.ForkOf).empty()) {
      return {
          "a repository's worktree is its own folder: it names no folder, no changes and no "
          "parent",
          true};
    }
    if (std::string why = Workspace::cloneRepoWhy(repo); !why.empty()) return {why, true};
    if (std::string why = opAgent(op).second; !why.empty()) return {why, true};
    const Workspace::CloneWait wait = s_->workspace().cloneFor(op.ID, repo);
    // Still cloning: the end of the clone wakes the op loop.
    if (!wait.done) return {"", false};
    if (wait.err) return {"the session could not be made: " + FailText(wait.err), true};
    return {createFor(op), true};
  }

  // Makes the op's session unless it is made already; the result text.
  std::string createFor(const api::SessionOp& op) {
    if (!madeFor(op)) {
      auto [agent, why] = opAgent(op);
      if (!why.empty()) return why;
      if (!TextOf(op.Workdir).empty() && op.Requester != op.Owner) {
        return "only the agent's owner names another folder for it";
      }
      std::exception_ptr failed;
      try {
        opCreate("op-" + op.ID + "-running", op, *agent);
      } catch (...) {
        failed = std::current_exception();
      }
      // A create that failed after the session came about (a repeat, a race) made it all the
      // same.
      if (failed && !madeFor(op)) return "the session could not be made: " + FailText(failed);
    }
    s_->reports().publishChanged();
    return "";
  }

  // The op's session is on this device in the op's subject, with the op's Agent or with an
  // Agent that is gone since.
  bool madeFor(const api::SessionOp& op) {
    std::shared_ptr<api::Session> s;
    try {
      s = SessionOf(op.SessionID);
    } catch (const std::exception&) {
      return false;
    }
    if (!s || TextOf(s->SubjectID) != TextOf(op.SubjectID)) return false;
    const std::string agent = TextOf(op.Agent);
    return TextOf(s->AgentName) == agent || agentGone(agent);
  }

  // Whether no hosted Agent answers to the name any more.
  bool agentGone(const std::string& name) {
    if (core_.options().Agents == nullptr) return true;
    try {
      return core_.options().Agents->Agent(name) == nullptr;
    } catch (const fail::Error& e) {
      return e.Code() == api::Code::NOT_FOUND;
    } catch (const std::exception&) {
      return false;
    }
  }

  // The op's Agent under its current name, with its folder; or why there is none.
  std::pair<std::shared_ptr<api::HostedAgent>, std::string> opAgent(const api::SessionOp& op) {
    std::string name = TextOf(op.Agent);
    try {
      if (std::string renamed = s_->agentNames().agentRenameTarget(name); !renamed.empty()) {
        name = std::move(renamed);
      }
    } catch (...) {
      return {nullptr,
              "could not read pending Agent rename: " + FailText(std::current_exception())};
    }
    std::shared_ptr<api::HostedAgent> agent;
    std::exception_ptr failed;
    try {
      if (core_.options().Agents != nullptr) agent = core_.options().Agents->Agent(name);
    } catch (const fail::Error& e) {
      if (e.Code() != api::Code::NOT_FOUND) failed = std::current_exception();
    } catch (...) {
      failed = std::current_exception();
    }
    if (failed) return {nullptr, "the agent could not be read: " + FailText(failed)};
    if (!agent) return {nullptr, "no agent " + name + " on that device"};
    if (TextOf(agent->Workdir).empty()) {
      return {nullptr, "the agent " + name + " has no workdir: give it one (quav agent edit " +
                           name + " --workdir DIR)"};
    }
    return {agent, ""};
  }

  // Creates the op's session under the command id, as the Agent, in the Agent's folder, the
  // folder the op names, a worktree of either, or a worktree of the op's repository's clone.
  void opCreate(const std::string& command_id, const api::SessionOp& op,
                const api::HostedAgent& agent) {
    api::CreateSessionRequest req;
    req.WriteMeta = Meta(command_id);
    req.AgentName = agent.Name;
    if (!TextOf(op.Title).empty()) req.Title = op.Title;
    Spec spec;
    spec.Agent = std::make_shared<api::HostedAgent>(agent);
    spec.ID = op.SessionID;
    spec.SubjectID = TextOf(op.SubjectID);
    spec.ProjectID = TextOf(op.ProjectID);
    spec.CreatedBy = op.Requester;
    spec.Automation = TextOf(op.Automation);
    spec.FlowStep = FlowStepOf(op);
    if (const std::string repo = TextOf(op.Repo); !repo.empty()) {
      std::optional<CloneReady> ready = s_->workspace().readyFor(op.ID);
      if (!ready) throw fail::SessionCloneNotReady(repo);
      req.Worktree = true;
      if (!TextOf(op.WorktreeBase).empty()) req.WorktreeBase = op.WorktreeBase;
      spec.Clone = std::move(ready);
    } else {
      std::string folder = TextOf(agent.Workdir);
      if (!TextOf(op.Workdir).empty()) {
        req.Workdir = op.Workdir;
        folder = *op.Workdir;
      }
      // An automation's session in a folder of no repository works in the folder itself.
      if (op.Worktree.value_or(false) &&
          (spec.Automation.empty() || s_->workspace().inRepository(folder))) {
        req.Worktree = true;
        req.WorktreeCarry = op.WorktreeCarry;
        if (!TextOf(op.WorktreeBase).empty()) req.WorktreeBase = op.WorktreeBase;
      }
      spec.ForkOf = TextOf(op.ForkOf);
    }
    s_->sessions().CreateWith(req, spec);
  }

  Service* const s_;
  Core& core_;  // the service's own, as its parts reach it
};

std::unique_ptr<OpActions> OwnActions(Service* service, Core& core) {
  return std::make_unique<ServiceActions>(service, core);
}

std::string OpLocalCommand() {
  static std::atomic<int64_t> counter{0};
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const int64_t ns = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  return fmt::format("op-{}-{}-{}", ::getpid(), ns, counter.fetch_add(1) + 1);
}

void Reports::runOps(std::stop_token stop) {
  if (!opt_.ServeOps) return;
  base::CancelScope scope(ctx_);
  std::stop_callback by_task(stop, [&scope] { scope.Cancel(); });
  const base::Context& ctx = scope.context();
  while (!ctx.Done()) {
    // Taken before the pass, so that a change during it starts the next one.
    std::vector<std::shared_ptr<const base::Signal>> wakes;
    if (opt_.Ops != nullptr) wakes.push_back(opt_.Ops->OpsMoved());
    if (opt_.Login != nullptr) wakes.push_back(opt_.Login->LoginChanged());
    wakes.push_back(ws_.clonesMoved());
    serveLocalOps();
    // The account's ops are served for a registered device that is not cut off, when the copy's
    // op reads are there.
    std::optional<port::Login> signed_in;
    if (opt_.Ops != nullptr) {
      try {
        signed_in = login();
      } catch (const std::exception&) {
        signed_in.reset();
      }
    }
    if (!signed_in || !signed_in->Registered || signed_in->CutOff) {
      base::AwaitFirst(ctx, wakes);
      continue;
    }
    try {
      serveOnce(ctx, wakes, *signed_in);
    } catch (const std::exception& e) {
      if (ctx.Done()) return;
      log_.Warn("session ops: serving failed, trying again", {base::log::Err("error", e)});
      clock_->SleepFor(ctx, 5 * base::kSecond);
    }
  }
}

void Reports::renameLocalOps(const std::string& old_name, const std::string& new_name,
                             const std::function<void()>& then) {
  std::lock_guard between_passes(local_ops_mu);
  if (opt_.LocalOps != nullptr) opt_.LocalOps->RenameAgent(old_name, new_name);
  if (then) then();
}

std::string Reports::ownersFor(const api::SessionOp& op) {
  const std::string command_id = RunningCommand(op);
  try {
    if (!act_->SessionOf(op.SessionID)) return kGone;
    switch (op.Kind) {
      case api::SessionOpKind::RENAME:
        act_->OpRename(command_id, op.SessionID, op.Title.value_or(""));
        break;
      case api::SessionOpKind::ARCHIVE:
      case api::SessionOpKind::UNARCHIVE: {
        const bool archive = op.Kind == api::SessionOpKind::ARCHIVE;
        try {
          act_->OpMove(command_id, op.SessionID, archive);
        } catch (const fail::Error& e) {
          // Already where the op would move it: done.
          std::shared_ptr<api::Session> now = act_->SessionOf(op.SessionID);
          const api::SessionState want =
              archive ? api::SessionState::ARCHIVED : api::SessionState::ACTIVE;
          if (e.Code() != api::Code::FAILED_PRECONDITION || e.Field() != "state" || !now ||
              now->State != want) {
            throw;
          }
        }
        break;
      }
      case api::SessionOpKind::SHUTDOWN:
        act_->OpShutdown(command_id, op.SessionID);
        break;
      case api::SessionOpKind::START:
        act_->OpResume(op.SessionID);
        break;
      case api::SessionOpKind::RESTART:
        act_->OpRestart(command_id, op.SessionID);
        break;
      default:
        return std::string("the session could not be ") + Word(op.Kind) +
               ": this host does not carry out that op here";
    }
  } catch (...) {
    return std::string("the session could not be ") + Word(op.Kind) + ": " +
           FailText(std::current_exception());
  }
  publishChanged();
  return "";
}

std::pair<std::string, bool> Reports::settingsFor(const api::SessionOp& op) {
  try {
    if (!act_->SessionOf(op.SessionID)) return {kGone, true};
  } catch (...) {
    return {"the model and effort could not be changed: " + FailText(std::current_exception()),
            true};
  }
  if (op.Requester != op.Owner)
    return {"only the session's owner changes its model and effort", true};
  bool restart = false;
  try {
    restart = act_->OpSettings(RunningCommand(op), op.SessionID, op.Model, op.Effort);
  } catch (...) {
    return {"the model and effort could not be changed: " + FailText(std::current_exception()),
            true};
  }
  if (restart) {
    OpActions::Rest rest = act_->AtRest(op.SessionID);
    // Working: asked again on a later pass, once the agent is back at its prompt.
    if (!rest.atPrompt) return {"", false};
    // Background work keeps the run; the new settings wait for its next start.
    if (!rest.background) {
      try {
        act_->OpRestart(RestartCommand(op), op.SessionID);
      } catch (...) {
        return {"the session could not be restarted for its new model and effort: " +
                    FailText(std::current_exception()),
                true};
      }
    }
  }
  publishChanged();
  return {"", true};
}

void Reports::serveLocalOps() {
  if (opt_.LocalOps == nullptr) return;
  std::lock_guard pass(local_ops_mu);
  std::vector<api::SessionOp> ops;
  try {
    ops = opt_.LocalOps->OpenOps();
  } catch (const std::exception& e) {
    log_.Warn("the local ops could not be read", {base::log::Err("error", e)});
    return;
  }
  for (const api::SessionOp& op : ops) applyLocal(op);
}

void Reports::applyLocal(const api::SessionOp& op) {
  port::LocalOps* local = opt_.LocalOps;
  if (op.State == api::SessionOpState::ACCEPTED) {
    std::optional<base::Time> expires = base::ParseRFC3339(op.ExpiresAt);
    if (expires && *expires <= core_.now()) {
      try {
        local->MoveOp(op.ID, api::SessionOpState::EXPIRED, "not run by its time");
      } catch (const std::exception& e) {
        log_.Warn("a local op's expiry not recorded", {{"op", op.ID}, base::log::Err("error", e)});
      }
      return;
    }
    bool moved = false;
    try {
      moved = local->MoveOp(op.ID, api::SessionOpState::RUNNING, "");
    } catch (const std::exception&) {
      moved = false;
    }
    if (!moved) return;  // another pass took it
  }
  std::string result;
  api::SessionMeta meta;
  meta.Session = op.SessionID;
  meta.Agent = op.Agent.value_or("");
  meta.Subject = op.SubjectID.value_or("");
  meta.CreatedAt = op.CreatedAt;
  auto exists = [&] {
    try {
      return act_->SessionOf(op.SessionID) != nullptr;
    } catch (const std::exception&) {
      return false;
    }
  };
  try {
    local->PlaceSession(meta);
  } catch (...) {
    result = "the session could not be placed: " + FailText(std::current_exception());
  }
  if (result.empty() && !exists()) {
    auto [text, finished] = act_->CreateStep(op);
    if (!finished) return;
    if (!text.empty() && exists()) text.clear();
    if (!text.empty()) {
      try {
        local->DropSession(op.SessionID);
      } catch (const std::exception& e) {
        log_.Warn("a local op's placement not dropped",
                  {{"op", op.ID}, base::log::Err("error", e)});
      }
    }
    result = std::move(text);
  }
  try {
    local->MoveOp(op.ID,
                  result.empty() ? api::SessionOpState::SUCCEEDED : api::SessionOpState::FAILED,
                  result);
  } catch (const std::exception& e) {
    log_.Warn("a local op's end not recorded; it is finished again at the next pass",
              {{"op", op.ID}, base::log::Err("error", e)});
  }
}

std::string FailText(const std::exception_ptr& err) {
  std::string text = base::TextOf(err);
  if (const auto* f = base::As<fail::Error>(err)) {
    const std::string own = f->what();
    if (size_t at = text.find(own); at != std::string::npos) {
      text.replace(at, own.size(), f->Message());
    }
  }
  return text;
}

}  // namespace quav::session::service
