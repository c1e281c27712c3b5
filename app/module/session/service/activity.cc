// Tool calls as host notes updated in place, and the run's background tasks.
#include <memory>
#include <string>

#include "app/internal/store/store.h"
#include "app/module/session/service/service.h"

namespace quav::session::service {

void Service::applyTool(store::Tx&, const model::Runtime&, const std::shared_ptr<LiveRun>&,
                        base::Time, const harness::Observation&) {}

}  // namespace quav::session::service
