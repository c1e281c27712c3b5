/*
 * Forwards both ports, the event stream's signal and wait and the question of where the secretary
 * runs, to one service, adding no state, locking or error handling of its own.
 */
#include "app/module/secretary/service/host_faces.h"

#include <memory>
#include <utility>

#include "app/module/secretary/service/service.h"
#include "base/context.h"
#include "server/api/model/secretary.h"

namespace quav::secretary::service {

std::shared_ptr<const base::Signal> HostFaces::Changed() { return service_.Changed(); }

api::WaitSecretaryResult HostFaces::Wait(const base::Context& ctx,
                                         const api::WaitSecretaryRequest& req) {
  return service_.Wait(ctx, req);
}

std::pair<bool, bool> HostFaces::Here() { return service_.InboxHostHere(); }

}  // namespace quav::secretary::service
