// Being built: until its work lands, each operation here is refused UNAVAILABLE.
#include <string>

#include "app/module/session/service/service.h"
#include "base/context.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::session::service {

api::UpdateSessionGoalResult Service::UpdateGoal(const api::UpdateSessionGoalRequest&) {
  throw fail::SessionHostDoesNotServe("session.UpdateSessionGoal");
}

Service::GoalChanged Service::updateGoal(const api::UpdateSessionGoalRequest&, const std::string&) {
  throw fail::SessionHostDoesNotServe("session.UpdateSessionGoal");
}

}  // namespace quav::session::service
