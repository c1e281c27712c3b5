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
