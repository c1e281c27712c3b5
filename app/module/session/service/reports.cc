#include "app/module/session/service/reports.h"

#include <utility>

#include "server/api/model/session.h"

namespace quav::session::service {

Reports::Reports(Needs needs, std::unique_ptr<OpActions> actions)
    : needs_(std::move(needs)),
      st_(needs_.Store),
      opt_(*needs_.Opt),
      log_(needs_.Log),
      ctx_(*needs_.Scope),
      clock_(needs_.Clock),
      tasks_(*needs_.Tasks),
      devc_(needs_.DeviceID),
      ownActs_(std::move(actions)),
      act_(ownActs_.get()) {}

api::WaitSessionsResult Reports::WaitSessions(const base::Context& ctx,
                                              const api::WaitSessionsRequest& req) {
  return needs_.WaitSessions(ctx, req);
}

}  // namespace quav::session::service
