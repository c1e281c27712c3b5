// Being built: until its work lands, each operation here is refused UNAVAILABLE.
#include <string>

#include "app/module/session/service/service.h"
#include "base/context.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::session::service {

api::ListAgentMCPServersResult Service::ListAgentMCPServers(const api::ListAgentMCPServersRequest&) {
  throw fail::SessionHostDoesNotServe("session.ListAgentMCPServers");
}

api::ControlSessionMCPServerResult Service::ControlSessionMCPServer(const api::ControlSessionMCPServerRequest&) {
  throw fail::SessionHostDoesNotServe("session.ControlSessionMCPServer");
}

}  // namespace quav::session::service
