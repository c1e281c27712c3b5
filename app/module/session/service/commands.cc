// Being built: until its work lands, each operation here is refused UNAVAILABLE.
#include <string>

#include "app/module/session/service/service.h"
#include "base/context.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::session::service {

api::ListSessionCommandsResult Service::ListCommands(const api::ListSessionCommandsRequest&) {
  throw fail::SessionHostDoesNotServe("session.ListSessionCommands");
}

bool Service::goalsOff(const std::shared_ptr<LiveRun>&) { return false; }

void Service::setGoalsOff(const std::shared_ptr<LiveRun>& run, bool off) {
  if (!run) return;
  std::lock_guard lock(run->stateMu);
  run->goalsKnown = true;
  run->goalsOff = off;
}

}  // namespace quav::session::service
