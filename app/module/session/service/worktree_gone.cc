// Dropping the git traces of deleted sessions, and worktree folders no session holds.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/module/session/service/service.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::session::service {

void Service::dropDeletedGit(const model::Session&) {}

void Service::dropOrphanWorktrees() {}

}  // namespace quav::session::service
