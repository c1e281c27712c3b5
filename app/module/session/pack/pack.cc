#include "app/module/session/pack/pack.h"

#include <cstdint>
#include <iterator>
#include <string_view>
#include <vector>

#include "app/internal/contract/contract.h"
#include "base/time.h"

namespace quav::session::pack {

namespace {

// The goal status words in the order the API numbers them from 1, made once at start.
api::GoalStatus GoalNumber(std::string_view word) {
  for (size_t i = 0; i < std::size(model::kGoalStatuses); ++i) {
    if (model::kGoalStatuses[i] == word) return static_cast<api::GoalStatus>(i + 1);
  }
  return api::GoalStatus::UNSPECIFIED;
}

// The worktree and pull request keep epoch milliseconds; the wire wants times.
std::string WireMillis(int64_t ms) { return hostcontract::Timestamp(base::FromUnixMilli(ms)); }

void Text(std::optional<std::string>& to, const std::string& from) {
  if (!from.empty()) to = from;
}

// The detail's lists are written whenever set, even empty; an empty one says nothing here.
void List(std::optional<std::vector<std::string>>& to, const std::vector<std::string>& from) {
  if (!from.empty()) to = from;
}

// A starting or ready run: only these have a readiness and a live run to report.
bool Live(model::RuntimeState s) {
  return s == model::RuntimeState::kStarting || s == model::RuntimeState::kReady;
}

// What the harness reports of itself; none when it reports nothing, so that no empty report is
// ever written.
std::shared_ptr<api::HarnessReport> report(const model::Live& live) {
  auto r = std::make_shared<api::HarnessReport>();
  Text(r->Model, live.Model);
  Text(r->Effort, live.Effort);
  Text(r->AnsweredBy, live.AnsweredBy);
  Text(r->PermissionMode, live.PermissionMode);
  Text(r->Version, live.Version);
  if (live.Pending) r->Pending = true;
  Text(r->PendingModel, live.PendingModel);
  Text(r->PendingEffort, live.PendingEffort);
  Text(r->NextModel, live.NextModel);
  Text(r->NextEffort, live.NextEffort);
  const bool any = r->Model || r->Effort || r->AnsweredBy || r->PermissionMode || r->Version ||
                   r->Pending || r->PendingModel || r->PendingEffort || r->NextModel ||
                   r->NextEffort;
  return any ? r : nullptr;
}

std::shared_ptr<api::Activity> activity(const std::optional<model::Activity>& a) {
  if (!a) return nullptr;
  auto r = std::make_shared<api::Activity>();
  r->Kind = static_cast<api::RuntimeActivity>(a->Kind);
  r->Since = hostcontract::Timestamp(a->Since);
  if (a->Attempt > 0) r->Attempt = a->Attempt;
  if (a->Attempts > 0) r->Attempts = a->Attempts;
  if (a->Reason != model::EndReason::kUnknown) r->Reason = static_cast<api::EndReason>(a->Reason);
  return r;
}

std::shared_ptr<api::SessionWorktree> Worktree(const model::Worktree& w) {
  auto r = std::make_shared<api::SessionWorktree>();
  r->Repository = w.Repository;
  r->Base = w.Base;
  r->BaseCommit = w.BaseCommit;
  if (w.Carried) r->Carried = true;
  if (w.RemovedAt) r->RemovedAt = WireMillis(*w.RemovedAt);
  Text(r->Snapshot, w.Snapshot);
  Text(r->Clone, w.Clone);
  if (w.FetchedAt) r->FetchedAt = WireMillis(*w.FetchedAt);
  if (w.FetchFailed) r->FetchFailed = true;
  return r;
}

std::shared_ptr<api::SessionPullRequest> PullRequest(const model::PullRequest& p) {
  auto r = std::make_shared<api::SessionPullRequest>();
  r->URL = p.URL;
  r->Repo = p.Repo;
  r->Number = p.Number;
  r->Head = p.Head;
  r->Base = p.Base;
  r->LinkedAt = WireMillis(p.LinkedAt);
  if (p.Draft) r->Draft = true;
  if (p.Existed) r->Existed = true;
  return r;
}

std::shared_ptr<api::SessionFlowStep> FlowStep(const model::FlowStep& f) {
  auto r = std::make_shared<api::SessionFlowStep>();
  r->Run = f.Run;
  r->Node = f.Node;
  r->Attempt = f.Attempt;
  if (f.Test) r->Test = true;
  if (f.AgentStep != 0) r->AgentStep = f.AgentStep;
  return r;
}

}  // namespace

api::Session Session(const std::string& device_id, const model::Session& s) {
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
  Text(r.Model, s.Model);
  Text(r.Effort, s.Effort);
  // A live session says nothing of its origin; only an imported one is told apart.
  if (s.Origin == model::kOriginImported) r.Origin = s.Origin;
  if (s.LogsFrom > 0) r.LogsFrom = s.LogsFrom;
  Text(r.Workdir, s.Workdir);
  Text(r.AgentName, s.AgentName);
  Text(r.SubjectID, s.SubjectID);
  Text(r.Purpose, s.Purpose);
  Text(r.Automation, s.Automation);
  if (s.FlowStep) r.FlowStep = FlowStep(*s.FlowStep);
  Text(r.ForkedFrom, s.ForkOf);
  if (s.FolderChosen) r.FolderChosen = true;
  r.Mode = hostcontract::ModeOf(s.ModeChoice);
  if (s.Worktree) r.Worktree = Worktree(*s.Worktree);
  if (s.PullRequest) r.PullRequest = PullRequest(*s.PullRequest);
  if (s.Repository) {
    auto p = std::make_shared<api::SessionRepository>();
    p->Top = s.Repository->Top;
    if (s.Repository->Worktree) p->Worktree = true;
    r.Repository = std::move(p);
  }
  r.Goal = Goal(s.Goal);
  if (s.ArchivedAt) r.ArchivedAt = hostcontract::Timestamp(*s.ArchivedAt);
  // An unarchived session keeps the reason of its last archive in the store; it no longer holds.
  if (s.State == model::State::kArchived) Text(r.ArchivedReason, s.ArchivedReason);
  return r;
}

std::shared_ptr<api::Runtime> RuntimeLive(const std::optional<model::Runtime>& rt,
                                          const std::optional<model::Live>& live) {
  if (!rt) return nullptr;
  auto r = std::make_shared<api::Runtime>();
  r->ID = rt->ID;
  r->SessionID = rt->SessionID;
  r->Generation = rt->Generation;
  r->State = static_cast<api::RuntimeState>(rt->State);
  r->Pid = rt->PID;
  r->ExitCode = rt->ExitCode;
  r->Error = rt->Error;
  r->StartedAt = hostcontract::Timestamp(rt->StartedAt);
  r->ObservedAt = hostcontract::Timestamp(rt->ObservedAt);
  if (rt->ExitedAt) r->ExitedAt = hostcontract::Timestamp(*rt->ExitedAt);
  // A run that has ended is at no prompt, whatever its last readiness was.
  const bool live_state = Live(rt->State);
  if (rt->Readiness != model::Readiness::kUnknown && live_state) {
    r->Readiness = static_cast<api::Readiness>(rt->Readiness);
  }
  r->Mode = hostcontract::ModeOf(rt->Mode);
  if (rt->EndReason != model::EndReason::kUnknown) {
    r->EndReason = static_cast<api::EndReason>(rt->EndReason);
  }
  Text(r->StopIntent, rt->StopIntent);
  // What an adapter last said outlives its run in memory; it is not shown for a run that ended.
  if (!live || !live_state) return r;
  r->Harness = report(*live);
  r->Activity = activity(live->Activity);
  Text(r->Diagnostic, live->Diagnostic);
  return r;
}

std::shared_ptr<api::SessionGoal> Goal(const std::optional<model::Goal>& g) {
  if (!g) return nullptr;
  auto r = std::make_shared<api::SessionGoal>();
  r->Objective = g->Objective;
  r->Status = GoalNumber(g->Status);
  r->TokensUsed = g->TokensUsed;
  // Whole milliseconds, the rest dropped.
  r->TimeUsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(g->TimeUsed).count();
  r->ByAgent = g->ByAgent;
  r->UpdatedAt = hostcontract::Timestamp(g->UpdatedAt);
  if (g->TokenBudget > 0) r->TokenBudget = g->TokenBudget;
  return r;
}

std::shared_ptr<api::RequestDetail> Detail(const std::optional<model::RequestDetail>& d) {
  if (!d) return nullptr;
  auto r = std::make_shared<api::RequestDetail>();
  Text(r->Tool, d->Tool);
  Text(r->Command, d->Command);
  Text(r->Dir, d->Dir);
  List(r->Paths, d->Paths);
  Text(r->Diff, d->Diff);
  Text(r->Reason, d->Reason);
  Text(r->BlockedPath, d->BlockedPath);
  List(r->Actions, d->Actions);
  Text(r->Subagent, d->Subagent);
  Text(r->Plan, d->Plan);
  Text(r->PlanFile, d->PlanFile);
  if (d->Review) r->Review = true;
  Text(r->Folder, d->Folder);
  Text(r->Harness, d->Harness);
  Text(r->Operation, d->Operation);
  Text(r->Danger, d->Danger);
  Text(r->Target, d->Target);
  Text(r->Outcome, d->Outcome);
  List(r->Agents, d->Agents);
  List(r->AgentsUnknown, d->AgentsUnknown);
  return r;
}

}  // namespace quav::session::pack
