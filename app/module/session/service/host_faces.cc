// Each face a call of the part that owns the count, the status or the hold.
#include "app/module/session/service/host_faces.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/module/session/service/service.h"
#include "base/context.h"
#include "base/duration.h"
#include "server/api/model/devices.h"
#include "server/api/model/host.h"
#include "server/api/model/session.h"

namespace quav::session::service {

int64_t HostFaces::Busy() { return svc_.statuses().Busy(); }

// Counted by the run engine and not by the statuses, so this and Busy are two separate reads, not
// one snapshot.
int64_t HostFaces::LiveRuntimes() { return svc_.runEngine().LiveRuntimes(); }

std::shared_ptr<const base::Signal> HostFaces::Changed() { return svc_.statuses().Changed(); }

api::WaitSessionsResult HostFaces::WaitSessions(const base::Context& ctx,
                                                const api::WaitSessionsRequest& req) {
  return svc_.statuses().WaitSessions(ctx, req);
}

std::function<void()> HostFaces::HoldSessions(const api::SessionHolder& holder) {
  // Hands on the address of the caller's holder; no copy is made here.
  return svc_.holders().HoldSessions(&holder);
}

std::string HostFaces::AskHandoff(const base::Context& ctx, const std::string& command_id,
                                  const std::string& session, const std::string& subject,
                                  int64_t prompt_wait_ms, int64_t answer_wait_ms) {
  // Both waits come in as whole milliseconds and go on as base durations: 1500 becomes 1500 *
  // base::kMillisecond.
  return svc_.handoffs().AskHandoff(ctx, command_id, session, subject,
                                    prompt_wait_ms * base::kMillisecond,
                                    answer_wait_ms * base::kMillisecond);
}

std::vector<api::DeviceCheck> HostFaces::RunChecks(const base::Context& ctx) {
  return svc_.outages().OutageChecks(ctx);
}

// The checks have no signal of their own. They share the one of the statuses, so a status change
// that leaves the outages as they were has them run again too.
std::shared_ptr<const base::Signal> HostFaces::ChecksAgain() { return Changed(); }

}  // namespace quav::session::service
