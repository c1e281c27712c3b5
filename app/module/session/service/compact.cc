// Being built: until its work lands, each operation here is refused UNAVAILABLE.
#include <string>

#include "app/module/session/service/service.h"
#include "base/context.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::session::service {

api::CompactSessionResult Service::CompactSession(const api::CompactSessionRequest&) {
  throw fail::SessionHostDoesNotServe("session.CompactSession");
}

api::CompactSessionResult Service::compact(const api::CompactSessionRequest&, const std::string&) {
  throw fail::SessionHostDoesNotServe("session.CompactSession");
}

}  // namespace quav::session::service
