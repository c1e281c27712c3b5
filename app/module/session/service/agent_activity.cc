// Being built: until its work lands, each operation here is refused UNAVAILABLE.
#include <string>

#include "app/module/session/service/service.h"
#include "base/context.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::session::service {

api::GetAgentActivityResult Service::AgentActivity(const api::GetAgentActivityRequest&) {
  throw fail::SessionHostDoesNotServe("session.GetAgentActivity");
}

}  // namespace quav::session::service
