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
