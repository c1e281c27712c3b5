#include <string_view>

#include "app/internal/contract/contract.h"
#include "app/module/session/service/service.h"
#include "base/time.h"
#include "server/api/model/session.h"

namespace quav::session::service {

namespace {

// The API number of a mode word; nothing for a word the mode table lacks.
std::optional<api::AgentMode> ModeNumber(std::string_view word) {
  static constexpr std::string_view kWords[] = {"",      "ask",  "bypass",  "plan",
                                                "edits", "auto", "dont_ask"};
  if (word.empty()) return std::nullopt;
  for (size_t i = 1; i < std::size(kWords); ++i) {
    if (kWords[i] == word) return static_cast<api::AgentMode>(i);
  }
  return std::nullopt;
}

std::string WireMillis(int64_t ms) { return hostcontract::Timestamp(base::FromUnixMilli(ms)); }

api::GoalStatus GoalNumber(std::string_view word) {
  for (size_t i = 0; i < std::size(model::kGoalStatuses); ++i) {
    if (model::kGoalStatuses[i] == word) return static_cast<api::GoalStatus>(i + 1);
  }
  return api::GoalStatus::UNSPECIFIED;
}

}  // namespace

api::Runtime RuntimeRecord(const model::Runtime& rt) {
  api::Runtime r;
  r.ID = rt.ID;
  r.SessionID = rt.SessionID;
  r.Generation = rt.Generation;
  r.State = static_cast<api::RuntimeState>(rt.State);
  if (rt.PID) r.Pid = *rt.PID;
  r.StartedAt = hostcontract::Timestamp(rt.StartedAt);
  r.ObservedAt = hostcontract::Timestamp(rt.ObservedAt);
  if (rt.ExitedAt) r.ExitedAt = hostcontract::Timestamp(*rt.ExitedAt);
  r.ExitCode = rt.ExitCode;
  r.Error = rt.Error;
  if (rt.Readiness != model::Readiness::kUnknown) {
    r.Readiness = static_cast<api::Readiness>(rt.Readiness);
  }
  if (rt.EndReason != model::EndReason::kUnknown) {
    r.EndReason = static_cast<api::EndReason>(rt.EndReason);
  }
  if (!rt.StopIntent.empty()) r.StopIntent = rt.StopIntent;
  // Packing sessions: the runtime's mode as the API's number.
  r.Mode = ModeNumber(rt.Mode);
  return r;
}

// ---- packing sessions ----

api::Session SessionRecord(const std::string& device_id, const model::Session& s) {
  api::Session r;
  r.ID = s.ID;
  r.ProjectID = s.ProjectID;
  r.Title = s.Title;
  r.Harness = s.Harness;
  r.State = static_cast<api::SessionState>(s.State);
  r.DeviceID = device_id;
  r.Version = hostcontract::Version(s.Version);
  r.CreatedAt = hostcontract::Timestamp(s.CreatedAt);
  r.UpdatedAt = hostcontract::Timestamp(s.UpdatedAt);
  if (s.OpenedAt) r.OpenedAt = hostcontract::Timestamp(*s.OpenedAt);
  if (!s.Model.empty()) r.Model = s.Model;
  if (!s.Effort.empty()) r.Effort = s.Effort;
  if (s.Origin == model::kOriginImported) r.Origin = s.Origin;
  if (s.LogsFrom > 0) r.LogsFrom = s.LogsFrom;
  if (!s.Workdir.empty()) r.Workdir = s.Workdir;
  if (!s.AgentName.empty()) r.AgentName = s.AgentName;
  if (!s.SubjectID.empty()) r.SubjectID = s.SubjectID;
  if (!s.Purpose.empty()) r.Purpose = s.Purpose;
  if (!s.Automation.empty()) r.Automation = s.Automation;
  if (s.FlowStep) {
    auto f = std::make_shared<api::SessionFlowStep>();
    f->Run = s.FlowStep->Run;
    f->Node = s.FlowStep->Node;
    f->Attempt = s.FlowStep->Attempt;
    if (s.FlowStep->Test) f->Test = true;
    if (s.FlowStep->AgentStep != 0) f->AgentStep = s.FlowStep->AgentStep;
    r.FlowStep = std::move(f);
  }
  if (!s.ForkOf.empty()) r.ForkedFrom = s.ForkOf;
  if (s.FolderChosen) r.FolderChosen = true;
  r.Mode = ModeNumber(s.ModeChoice);
  if (s.Worktree) {
    auto w = std::make_shared<api::SessionWorktree>();
    w->Repository = s.Worktree->Repository;
    w->Base = s.Worktree->Base;
    w->BaseCommit = s.Worktree->BaseCommit;
    if (s.Worktree->Carried) w->Carried = true;
    if (s.Worktree->RemovedAt) w->RemovedAt = WireMillis(*s.Worktree->RemovedAt);
    if (!s.Worktree->Snapshot.empty()) w->Snapshot = s.Worktree->Snapshot;
    if (!s.Worktree->Clone.empty()) w->Clone = s.Worktree->Clone;
    if (s.Worktree->FetchedAt) w->FetchedAt = WireMillis(*s.Worktree->FetchedAt);
    if (s.Worktree->FetchFailed) w->FetchFailed = true;
    r.Worktree = std::move(w);
  }
  if (s.PullRequest) {
    auto p = std::make_shared<api::SessionPullRequest>();
    p->URL = s.PullRequest->URL;
    p->Repo = s.PullRequest->Repo;
    p->Number = s.PullRequest->Number;
    p->Head = s.PullRequest->Head;
    p->Base = s.PullRequest->Base;
    p->LinkedAt = WireMillis(s.PullRequest->LinkedAt);
    if (s.PullRequest->Draft) p->Draft = true;
    if (s.PullRequest->Existed) p->Existed = true;
    r.PullRequest = std::move(p);
  }
  if (s.Repository) {
    auto p = std::make_shared<api::SessionRepository>();
    p->Top = s.Repository->Top;
    if (s.Repository->Worktree) p->Worktree = true;
    r.Repository = std::move(p);
  }
  if (s.Goal) {
    auto g = std::make_shared<api::SessionGoal>();
    g->Objective = s.Goal->Objective;
    g->Status = GoalNumber(s.Goal->Status);
    g->TokensUsed = s.Goal->TokensUsed;
    g->TimeUsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(s.Goal->TimeUsed).count();
    g->ByAgent = s.Goal->ByAgent;
    g->UpdatedAt = hostcontract::Timestamp(s.Goal->UpdatedAt);
    if (s.Goal->TokenBudget > 0) g->TokenBudget = s.Goal->TokenBudget;
    r.Goal = std::move(g);
  }
  if (s.ArchivedAt) r.ArchivedAt = hostcontract::Timestamp(*s.ArchivedAt);
  if (!s.ArchivedReason.empty() && s.State == model::State::kArchived) {
    r.ArchivedReason = s.ArchivedReason;
  }
  return r;
}

}  // namespace quav::session::service

// ---- summaries and the records that statuses, waiting lists and live reports answer ----

namespace quav::session::service {

std::shared_ptr<api::Session> PackSession(const std::string& device_id, const model::Session& s) {
  return std::make_shared<api::Session>(SessionRecord(device_id, s));
}

std::shared_ptr<api::Message> PackMessage(const model::Message& m) {
  auto r = std::make_shared<api::Message>();
  r->ID = m.ID;
  r->Author = static_cast<api::MessageAuthor>(m.Author);
  r->Text = m.Text;
  r->Revision = m.Revision;
  r->Final = m.Final;
  if (!m.TurnID.empty()) r->TurnID = m.TurnID;
  r->RuntimeID = m.RuntimeID;
  r->CreatedAt = hostcontract::Timestamp(m.CreatedAt);
  r->UpdatedAt = hostcontract::Timestamp(m.UpdatedAt);
  r->Seq = m.Seq;
  if (!m.HostKind.empty()) r->HostKind = m.HostKind;
  if (!m.HostRef.empty()) r->HostRef = m.HostRef;
  if (!m.AuthorAccountID.empty()) r->AuthorAccountID = m.AuthorAccountID;
  if (std::optional<std::map<std::string, std::string>> args = m.Args()) r->HostArgs = *args;
  std::vector<model::Action> actions = m.ActionList();
  if (!actions.empty()) {
    r->Actions.emplace();
    for (const model::Action& a : actions) {
      auto x = std::make_shared<api::MessageAction>();
      x->Kind = a.Kind;
      if (!a.Value.empty()) x->Value = a.Value;
      r->Actions->push_back(std::move(x));
    }
  }
  if (!m.FromSession.empty()) r->FromSession = m.FromSession;
  if (!m.FromAgent.empty()) r->FromAgent = m.FromAgent;
  if (!m.FromTitle.empty()) r->FromTitle = m.FromTitle;
  if (!m.ViaRun.empty()) r->ViaRun = m.ViaRun;
  if (!m.ViaTitle.empty()) r->ViaTitle = m.ViaTitle;
  return r;
}

std::shared_ptr<api::HeldRequest> PackRequest(const model::Request& q) {
  auto r = std::make_shared<api::HeldRequest>();
  r->ID = q.ID;
  r->Kind = q.Kind;
  r->Text = q.Text;
  r->Choices = q.Choices;
  r->State = static_cast<api::HeldRequestState>(q.State);
  r->AnswerChoice = q.AnswerChoice;
  r->AnswerText = q.AnswerText;
  if (!q.TurnID.empty()) r->TurnID = q.TurnID;
  r->RuntimeID = q.RuntimeID;
  r->CreatedAt = hostcontract::Timestamp(q.CreatedAt);
  if (q.ResolvedAt) r->ResolvedAt = hostcontract::Timestamp(*q.ResolvedAt);
  r->Seq = q.Seq;
  if (!q.ClosedReason.empty()) r->ClosedReason = q.ClosedReason;
  return r;
}

std::shared_ptr<LiveRun> Service::sessionRun(const std::string& session_id) {
  std::lock_guard lock(runsMu_);
  for (const auto& [id, run] : runs_) {
    if (run->session == session_id) return run;
  }
  return nullptr;
}

bool Service::inBackground(const std::string& session_id) {
  std::shared_ptr<LiveRun> run = sessionRun(session_id);
  if (!run) return false;
  model::Runtime rt;
  rt.ID = run->runtimeID;
  return runFactsOf(rt).backgroundWork;
}

std::optional<int32_t> Service::backgroundOf(const std::optional<model::Runtime>& rt) {
  if (!rt || !rt->Live() || rt->Readiness != model::Readiness::kAtPrompt) return std::nullopt;
  const int64_t n = LiveRun::inBackground(runOf(rt->ID));
  if (n <= 0) return std::nullopt;
  return static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX));
}

std::shared_ptr<api::Runtime> Service::packRuntime(const std::optional<model::Runtime>& rt,
                                                   const model::Session& s) {
  if (!rt) return nullptr;
  auto r = std::make_shared<api::Runtime>(packRuntime(*rt));
  std::shared_ptr<LiveRun> run = rt->Live() ? runOf(rt->ID) : nullptr;
  if (!run) return r;
  // What the next start would change is kept beside the run's own record, not in it.
  const harness::Settings next = run->nextStart(s);
  if (next.Model.empty() && next.Effort.empty()) return r;
  if (!r->Harness) r->Harness = std::make_shared<api::HarnessReport>();
  if (!next.Model.empty()) r->Harness->NextModel = next.Model;
  if (!next.Effort.empty()) r->Harness->NextEffort = next.Effort;
  return r;
}

}  // namespace quav::session::service

namespace quav::session::service {

std::shared_ptr<api::Turn> PackTurn(const model::Turn& t) {
  auto r = std::make_shared<api::Turn>();
  r->ID = t.ID;
  r->RuntimeID = t.RuntimeID;
  r->Turn = t.ExtID;
  r->State = static_cast<api::TurnState>(t.State);
  r->OpenedAt = hostcontract::Timestamp(t.OpenedAt);
  if (t.EndedAt) r->EndedAt = hostcontract::Timestamp(*t.EndedAt);
  r->Error = t.Error;
  if (!t.MemoryRefs.empty()) r->MemoryRefs = t.MemoryRefs;
  r->Seq = t.Seq;
  if (t.Source != model::TurnSource::kUnknown) r->Source = static_cast<api::TurnSource>(t.Source);
  if (t.EndReason != model::EndReason::kUnknown) {
    r->EndReason = static_cast<api::EndReason>(t.EndReason);
  }
  if (!t.StartedBy.empty()) r->StartedBy = t.StartedBy;
  if (!t.StartedFrom.empty()) r->StartedFrom = t.StartedFrom;
  if (!t.StartedVia.empty()) r->StartedVia = t.StartedVia;
  if (t.Copied) r->Copied = true;
  if (t.ContextTokens > 0) r->ContextTokens = t.ContextTokens;
  return r;
}

}  // namespace quav::session::service
