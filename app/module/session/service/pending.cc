// Stand-ins for the operations of the session routes whose work has not landed yet: each is
// refused UNAVAILABLE, naming its operation. The work that builds an operation deletes its
// stand-in here.
#include <string>

#include "app/module/session/service/service.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::session::service {

api::ContinueSessionResult Service::ContinueSession(const api::ContinueSessionRequest&) {
  throw fail::SessionHostDoesNotServe("session.ContinueSession");
}

}  // namespace quav::session::service
