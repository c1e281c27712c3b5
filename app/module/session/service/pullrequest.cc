// Pull requests of sessions: the folder's work pushed to a branch of its own and proposed on
// GitHub.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/module/session/service/service.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::session::service {

bool Service::prOpen(const std::string& session_id) {
  std::lock_guard lock(prMu_);
  return prOpening_.count(session_id) != 0;
}

api::CreateSessionPullRequestResult Service::CreatePullRequest(
    const api::CreateSessionPullRequestRequest&) {
  throw fail::SessionHostDoesNotServe("session.CreateSessionPullRequest");
}

}  // namespace quav::session::service
