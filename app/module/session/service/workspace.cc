/*
 * Binds the parts handed over in `Needs` to references when the workspace is built, so `Statuses`,
 * `Reports`, `Views` and `Conversation` must be set by then. `needs_` is filled first because the
 * references are read from it.
 */
#include "app/module/session/service/workspace.h"

#include <string>
#include <utility>
#include <vector>

#include "app/module/session/service/activity_git.h"
#include "base/context.h"

namespace quav::session::service {

GitOutput Workspace::gitIn(const base::Context& ctx, const std::string& folder,
                           const std::vector<std::string>& extra_env,
                           const std::vector<std::string>& args) {
  return WorkspaceGit(ctx, folder, extra_env, args);
}

Workspace::Workspace(Core& core, Needs needs)
    : Part(core),
      needs_(std::move(needs)),
      statuses_(*needs_.Statuses),
      reports_(*needs_.Reports),
      views_(*needs_.Views),
      conv_(*needs_.Conversation),
      clones_(newCloneState()) {}

}  // namespace quav::session::service
