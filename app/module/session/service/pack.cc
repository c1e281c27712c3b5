#include "app/internal/contract/contract.h"
#include "app/module/session/service/service.h"
#include "server/api/model/session.h"

namespace quav::session::service {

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
  return r;
}

}  // namespace quav::session::service

// ---- summaries and the records that statuses, waiting lists and live reports answer ----

namespace quav::session::service {

std::shared_ptr<api::Session> PackSession(const std::string& device_id, const model::Session& s) {
  auto r = std::make_shared<api::Session>();
  r->ID = s.ID;
  r->ProjectID = s.ProjectID;
  r->Title = s.Title;
  r->Harness = s.Harness;
  r->State = static_cast<api::SessionState>(s.State);
  r->DeviceID = device_id;
  r->Version = hostcontract::Version(s.Version);
  r->CreatedAt = hostcontract::Timestamp(s.CreatedAt);
  r->UpdatedAt = hostcontract::Timestamp(s.UpdatedAt);
  if (s.ArchivedAt) r->ArchivedAt = hostcontract::Timestamp(*s.ArchivedAt);
  if (!s.Origin.empty()) r->Origin = s.Origin;
  if (!s.Model.empty()) r->Model = s.Model;
  if (!s.Effort.empty()) r->Effort = s.Effort;
  if (s.LogsFrom > 0) r->LogsFrom = s.LogsFrom;
  if (!s.Workdir.empty()) r->Workdir = s.Workdir;
  if (!s.AgentName.empty()) r->AgentName = s.AgentName;
  if (!s.SubjectID.empty()) r->SubjectID = s.SubjectID;
  if (!s.ArchivedReason.empty()) r->ArchivedReason = s.ArchivedReason;
  if (!s.Purpose.empty()) r->Purpose = s.Purpose;
  if (!s.ForkOf.empty()) r->ForkedFrom = s.ForkOf;
  if (s.FolderChosen) r->FolderChosen = true;
  if (!s.Automation.empty()) r->Automation = s.Automation;
  if (s.OpenedAt) r->OpenedAt = hostcontract::Timestamp(*s.OpenedAt);
  return r;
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
  std::shared_ptr<LiveRun> run = runOf(rt->ID);
  if (!run) return std::nullopt;
  int64_t running = 0;
  {
    std::lock_guard lock(run->stateMu);
    running = static_cast<int64_t>(run->running.size());
  }
  const int64_t n = std::max(running, run->background.load());
  if (n <= 0) return std::nullopt;
  return static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX));
}

std::shared_ptr<api::Runtime> Service::packRuntime(const std::optional<model::Runtime>& rt,
                                                   const model::Session& s) {
  (void)s;
  if (!rt) return nullptr;
  auto r = std::make_shared<api::Runtime>(RuntimeRecord(*rt));
  if (!rt->Live()) return r;
  std::shared_ptr<LiveRun> run = runOf(rt->ID);
  if (!run) return r;
  model::Live live = run->report();
  auto h = std::make_shared<api::HarnessReport>();
  auto text = [](const std::string& v) -> std::optional<std::string> {
    if (v.empty()) return std::nullopt;
    return v;
  };
  h->Model = text(live.Model);
  h->Effort = text(live.Effort);
  h->NextModel = text(live.NextModel);
  h->NextEffort = text(live.NextEffort);
  r->Harness = std::move(h);
  if (live.Activity) {
    auto a = std::make_shared<api::Activity>();
    a->Kind = static_cast<api::RuntimeActivity>(live.Activity->Kind);
    if (live.Activity->Attempt > 0) a->Attempt = live.Activity->Attempt;
    if (live.Activity->Attempts > 0) a->Attempts = live.Activity->Attempts;
    a->Since = hostcontract::Timestamp(live.Activity->Since);
    if (live.Activity->Reason != model::EndReason::kUnknown) {
      a->Reason = static_cast<api::EndReason>(live.Activity->Reason);
    }
    r->Activity = std::move(a);
  }
  if (!live.Diagnostic.empty()) r->Diagnostic = live.Diagnostic;
  r->Background = backgroundOf(rt);
  return r;
}

std::shared_ptr<api::SessionSummary> Service::summary(store::Tx& tx, const model::Session& s) {
  std::optional<model::Runtime> rt = current(tx, s);
  auto [st, unread] = status(tx, s, rt);
  auto r = std::make_shared<api::SessionSummary>();
  r->Session = PackSession(devc_, s);
  r->Runtime = packRuntime(rt, s);
  r->Status = st;
  r->Unread = unread;
  r->ShutdownCount = shutdownCount(s.ID);
  if (opt_.SessionTools) r->SessionTools = opt_.SessionTools(s);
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
