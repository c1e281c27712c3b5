// Held requests: what the agent asks the person and waits for.
#include <memory>
#include <string>

#include "app/internal/store/store.h"
#include "app/module/session/service/service.h"

namespace quav::session::service {

void Service::onHeld(store::Tx&, model::Runtime&, const std::shared_ptr<LiveRun>&, base::Time,
                     const harness::Observation&) {}
void Service::onResolved(store::Tx&, model::Runtime&, const std::shared_ptr<LiveRun>&, base::Time,
                         const harness::Observation&) {}

}  // namespace quav::session::service
