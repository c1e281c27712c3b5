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

namespace quav::session::service {

// ---- the session as a summary shows it ----

api::Session SessionRecord(const model::Session& s, const std::string& device) {
  api::Session r;
  r.ID = s.ID;
  r.ProjectID = s.ProjectID;
  r.Title = s.Title;
  r.Harness = s.Harness;
  r.State = static_cast<api::SessionState>(s.State);
  r.DeviceID = device;
  r.Version = hostcontract::Version(s.Version);
  r.CreatedAt = hostcontract::Timestamp(s.CreatedAt);
  r.UpdatedAt = hostcontract::Timestamp(s.UpdatedAt);
  if (s.ArchivedAt) r.ArchivedAt = hostcontract::Timestamp(*s.ArchivedAt);
  if (s.OpenedAt) r.OpenedAt = hostcontract::Timestamp(*s.OpenedAt);
  if (!s.Model.empty()) r.Model = s.Model;
  if (!s.Effort.empty()) r.Effort = s.Effort;
  if (s.LogsFrom > 0) r.LogsFrom = s.LogsFrom;
  if (!s.Workdir.empty()) r.Workdir = s.Workdir;
  if (!s.AgentName.empty()) r.AgentName = s.AgentName;
  if (!s.SubjectID.empty()) r.SubjectID = s.SubjectID;
  if (!s.Purpose.empty()) r.Purpose = s.Purpose;
  if (!s.ArchivedReason.empty()) r.ArchivedReason = s.ArchivedReason;
  if (s.FolderChosen) r.FolderChosen = true;
  return r;
}

}  // namespace quav::session::service
