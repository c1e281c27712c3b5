// The changes view of a session's folder.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/module/session/service/service.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::session::service {

api::GetSessionChangesResult Service::Changes(const api::GetSessionChangesRequest&) {
  throw fail::SessionHostDoesNotServe("session.GetSessionChanges");
}

}  // namespace quav::session::service
